function status = drivers_suite(distDir)
% DRIVERS_SUITE  distortionDistances and rhoPathDistances as installed in
% DIST_DIR beside the modules:
%   - bit for bit one whole call of the module, serially and over 2 and 4
%     worker processes, with uneven pieces, a job smaller than one piece
%     and empty sets;
%   - argument checks before any work, and a module's error inside a piece
%     raised with its message, no worker process left;
%   - progress shown when asked, absent when turned off;
%   - SIGINT between pieces ends the job, serially and with workers, and
%     leaves no worker process.
% Returns 0 when everything passed, 1 otherwise.
  addpath(distDir);
  pkg('load', 'parallel');
  parts = {@same_as_whole_call, @argument_errors, @module_error_in_piece, @progress_output, ...
           @() interruption(distDir)};
  failures = run_parts(parts);
  status = report_failures('drivers suite', failures);
end

% Bit for bit, NaN payloads and the sign of zeros included.
function same = identical(a, b)
  same = isnumeric(a) && strcmp(class(a), class(b)) && isequal(size(a), size(b)) && ...
         isequal(typecast(a(:), 'uint64'), typecast(b(:), 'uint64'));
end

function failures = same_as_whole_call()
  failures = {};
  rand('twister', 3);
  images = rand(12, 10, 60);
  images(:, :, 7) = images(:, :, 3);            % exact matches skip the search
  feat = distortionFeatures(images);
  featExtra = [feat(:); rand(50, 1)];           % more values than read
  X = [rand(3, 1500), 5 + rand(3, 300)];        % two parts: Inf between them
  [D2, NN] = knnGraph(X, 8);
  full2 = sum(X(:, 1:200) .^ 2, 1)' + sum(X(:, 1:200) .^ 2, 1) - 2 * (X(:, 1:200)' * X(:, 1:200));
  full2(full2 > 0.05) = Inf;
  subset = [1:37:1800, 1700.7];
  % name, the driver's inputs, the module call giving the whole result
  jobs = {
    'distortion 60 x 45, radius 2', {feat, feat, 60, 45, 12, 10, 2}, ...
        @() brevane5(feat, feat, 60, 45, 12, 10, 2)
    'distortion, extra values, radius 1', {featExtra, featExtra, 60, 60, 12, 10, 1}, ...
        @() brevane5(featExtra, featExtra, 60, 60, 12, 10, 1)
    'distortion, empty set B', {feat, feat, 60, 0, 12, 10, 2}, @() brevane5(feat, feat, 60, 0, 12, 10, 2)
    'distortion, empty set A', {feat, feat, 0, 9, 12, 10, 2}, @() brevane5(feat, feat, 0, 9, 12, 10, 2)
    'rho-path, neighbours, rho 2', {D2, NN, subset, 2}, @() firstOf(D2, NN, subset, 2)
    'rho-path, neighbours, rho 0', {D2, NN, subset, 0}, @() firstOf(D2, NN, subset, 0)
    'rho-path, neighbours, rho Inf', {D2, NN, subset, Inf}, @() firstOf(D2, NN, subset, Inf)
    'rho-path, full matrix, default rho', {full2, [], 1:3:200}, @() firstOf(full2, [], 1:3:200, 2)
    'rho-path, empty subset (refused)', {D2, NN, zeros(1, 0), 2}, @() firstOf(D2, NN, zeros(1, 0), 2)
  };
  % pieces and workers: uneven pieces, one piece for all, the driver's own choice
  settings = {
    {'PieceSize', 7, 'Workers', 1}
    {'piecesize', 4, 'workers', 2}
    {'PieceSize', 5, 'Workers', 4}
    {'PieceSize', 1000, 'Workers', 4}
    {}
    {'Workers', 4}
  };
  for i = 1:size(jobs, 1)
    whole = outcome(jobs{i, 3});
    if strncmp(jobs{i, 1}, 'distortion', 10)
      driver = @distortionDistances;
    else
      driver = @rhoPathDistances;
    end
    for s = 1:numel(settings)
      got = outcome(@() driver(jobs{i, 2}{:}, settings{s}{:}));
      if ~(ischar(got) && ischar(whole) && strcmp(got, whole)) && ~identical(got, whole)
        failures{end + 1} = sprintf('%s with {%s} differs from one call', jobs{i, 1}, ...
                                    strjoin(cellfun(@num2str, settings{s}, 'UniformOutput', false), ', ')); %#ok<AGROW>
      end
    end
  end
end

% The result of a call, or the message of its error (the module prints
% its check's message, which is kept off the terminal).
function result = outcome(call)
  try
    evalc('result = call();');
  catch err
    result = err.message;
  end
end

function E2 = firstOf(D2, NN, subset, rho)
  [E2, ~] = tamsellConn(D2, NN, subset, rho);
end

% Every refused call names what is wrong, and no work starts: a job that
% would run for hours fails at once.
function failures = argument_errors()
  failures = {};
  feat = zeros(4, 4, 3, 18);
  big = zeros(16, 16, 3000, 18);
  [D2, NN] = knnGraph(rand(2, 30), 3);
  % call, expected part of the message
  cases = {
    @() distortionDistances(feat, feat, 3, 3, 4, 4), 'usage'
    @() distortionDistances(single(feat), feat, 3, 3, 4, 4, 1), '''featA'' must be a real double'
    @() distortionDistances(feat, feat, 3, [], 4, 4, 1), '''countB'' must not be empty'
    @() distortionDistances(feat, feat, 3, -1, 4, 4, 1), '''countB'' must lie from 0 to 2^31 - 1'
    @() distortionDistances(feat, feat, 3, 3, 4, NaN, 1), '''cols'' must lie from 0 to 2^31 - 1'
    @() distortionDistances(feat, feat(1:100), 3, 3, 4, 4, 1), '''featB'' must hold 18 x rows x cols x countB = 864'
    @() distortionDistances(big, big, 3000, 3, 16, 16, 2, 'Workers', 0), '''Workers'' must be a positive integer'
    @() distortionDistances(big, big, 3000, 3, 16, 16, 2, 'PieceSize', 1.5), '''PieceSize'' must be a positive integer'
    @() distortionDistances(big, big, 3000, 3, 16, 16, 2, 'Progress', 'yes'), '''Progress'' must be true or false'
    @() distortionDistances(big, big, 3000, 3, 16, 16, 2, 'Cluster', 1), '''Cluster'' must be ''slurm'' or a connection'
    @() distortionDistances(big, big, 3000, 3, 16, 16, 2, 'Cluster', 'slurm'), 'needs a ''Checkpoint'' folder'
    @() distortionDistances(big, big, 3000, 3, 16, 16, 2, 'Checkpoint', 3), '''Checkpoint'' must be the name of a folder'
    @() distortionDistances(big, big, 3000, 3, 16, 16, 2, 'Slurm', struct()), '''Slurm'' options go with ''Cluster'', ''slurm'''
    @() distortionDistances(big, big, 3000, 3, 16, 16, 2, 'Cluster', 'slurm', 'Checkpoint', 'x', 'Slurm', struct('Nodes', 2)), 'the ''Slurm'' settings are'
    @() distortionDistances(big, big, 3000, 3, 16, 16, 2, 'Cluster', 'slurm', 'Checkpoint', 'x', 'Slurm', struct('tasks', 0)), 'the Slurm setting ''tasks'' must be a positive integer'
    @() distortionDistances(big, big, 3000, 3, 16, 16, 2, 'Speed', 1), 'the options are'
    @() distortionDistances(big, big, 3000, 3, 16, 16, 2, 'Workers'), 'name-value pairs'
    @() rhoPathDistances(D2, NN), 'usage'
    @() rhoPathDistances(D2(1:2, :), [], 1), '''D2'' must be a square matrix'
    @() rhoPathDistances(D2, double(NN), 1), '''NN'' must be an int32 matrix'
    @() rhoPathDistances(D2, NN, [1; 2]), '''subset'' must be a real double row vector'
    @() rhoPathDistances(D2, NN, [1 31]), '''subset'' must hold node numbers from 1 to n = 30'
    @() rhoPathDistances(D2, NN, 1, -1), '''rho'' must be a real double of at least 0'
    @() rhoPathDistances(D2, NN, 1, NaN), '''rho'' must be a real double of at least 0'
    @() rhoPathDistances(D2, NN, 1, 2, 'workers', -2), '''Workers'' must be a positive integer'
  };
  for i = 1:size(cases, 1)
    message = '';
    try
      cases{i, 1}();
    catch err
      message = err.message;
    end
    if isempty(strfind(message, cases{i, 2}))
      failures{end + 1} = sprintf('%s: got "%s", expected "%s"', func2str(cases{i, 1}), message, cases{i, 2}); %#ok<AGROW>
    end
  end
  message = '';
  try
    [E2, counts] = rhoPathDistances(D2, NN, 1); %#ok<ASGLU>
  catch err
    message = err.message;
  end
  if isempty(strfind(message, 'counts depend on all of subset'))
    failures{end + 1} = sprintf('a second output: got "%s"', message);
  end
end

% The Octave processes whose parent is the process PID.
function pids = octaveChildren(pid)
  [~, text] = system(sprintf('ps -o pid=,comm= --ppid %d', pid));
  lines = strsplit(strtrim(text), sprintf('\n'));
  lines = lines(~cellfun(@isempty, strfind(lines, 'octave')));
  pids = cellfun(@(line) sscanf(line, '%d', 1), lines);
end

function failures = module_error_in_piece()
  failures = {};
  [D2, NN] = knnGraph(rand(3, 2000), 6);
  NN(4, 1500) = 2001;
  [~, expected] = tamsellConnError(D2, NN);
  for workers = [1 3]
    message = '';
    try
      rhoPathDistances(D2, NN, 1:40, 2, 'PieceSize', 3, 'Workers', workers);
    catch err
      message = err.message;
    end
    if ~strcmp(message, expected)
      failures{end + 1} = sprintf('module error with %d workers: got "%s", expected "%s"', ...
                                  workers, message, expected); %#ok<AGROW>
    end
  end
  if ~isempty(octaveChildren(getpid()))
    failures{end + 1} = 'worker processes remain after a module error';
  end
end

function [E2, message] = tamsellConnError(D2, NN)
  E2 = [];
  message = '';
  try
    [E2, ~] = tamsellConn(D2, NN, 1, 2);
  catch err
    message = err.message;
  end
end

function failures = progress_output()
  failures = {};
  feat = distortionFeatures(rand(8, 8, 40));
  [D2, NN] = knnGraph(rand(2, 500), 5);
  % call, whether progress shows
  cases = {
    @() distortionDistances(feat, feat, 40, 40, 8, 8, 1, 'PieceSize', 4, 'Progress', true), true
    @() distortionDistances(feat, feat, 40, 40, 8, 8, 1, 'PieceSize', 4, 'Progress', false, 'Workers', 2), false
    @() rhoPathDistances(D2, NN, 1:50, 2, 'PieceSize', 5, 'Progress', true, 'Workers', 2), true
    @() rhoPathDistances(D2, NN, 1:50, 2, 'PieceSize', 5, 'Progress', false), false
    @() rhoPathDistances(D2, NN, 1:50, 2), false
  };
  for i = 1:size(cases, 1)
    text = evalc('cases{i, 1}();');
    shown = ~isempty(regexp(text, 'Distances: 10/10 pieces, 100% of the work, \d+:\d\d elapsed, about 0:00 left', 'once'));
    if shown ~= cases{i, 2} || (~shown && ~isempty(text))
      failures{end + 1} = sprintf('%s printed "%s"', func2str(cases{i, 1}), text); %#ok<AGROW>
    end
  end
end

% An Octave process runs a job of minutes in pieces; once progress shows
% (and its workers run), it gets SIGINT. It must end within seconds and leave no worker.
function failures = interruption(distDir)
  failures = {};
  script = [tempname() '.m'];
  output = [tempname() '.txt'];
  cleanup = onCleanup(@() cellfun(@(f) delete(f), {script, output}));
  job = ['[D2, NN] = knnGraph(rand(3, 20000), 8); ' ...
         'E2 = rhoPathDistances(D2, NN, 1:20000, 2, ''PieceSize'', 4, ''Progress'', true, ''Workers'', %d); ' ...
         'disp(''finished'');'];
  for workers = [1 3]
    fid = fopen(script, 'w');
    fprintf(fid, 'printf(''pid %%d\\n'', getpid()); addpath(''%s''); pkg load parallel\n%s\n', ...
            distDir, sprintf(job, workers));
    fclose(fid);
    if exist(output, 'file')
      delete(output);
    end
    shell = system(sprintf('octave-cli --no-init-file --quiet %s > %s 2>&1', script, output), false, 'async');
    started = wait_for(@() exist(output, 'file') && ~isempty(strfind(fileread(output), 'pieces')), 60);
    pid = sscanf(fileread(output), 'pid %d', 1);
    workerPids = [];
    if workers > 1
      wait_for(@() numel(octaveChildren(pid)) == workers, 30);
      workerPids = octaveChildren(pid);
    end
    % Ctrl-C, pressed again while the progress goes on: the parallel
    % package may drop one that arrives while it sends data to a worker.
    ended = false;
    for press = 1:5
      kill(pid, 2);
      before = numel(fileread(output));
      ended = wait_for(@() waitpid(shell, WNOHANG()) == shell, 3);
      if ended || numel(fileread(output)) == before
        break;
      end
    end
    if ~ended
      ended = wait_for(@() waitpid(shell, WNOHANG()) == shell, 15);
    end
    if ~ended
      kill(pid, 9);
      waitpid(shell);
    end
    left = workerPids(arrayfun(@(p) exist(sprintf('/proc/%d', p), 'dir') ~= 0, workerPids));
    text = fileread(output);
    if ~started || ~ended || ~isempty(strfind(text, 'finished')) || ~isempty(left) || ...
       (workers > 1 && numel(workerPids) ~= workers)
      failures{end + 1} = sprintf(['SIGINT with %d workers: progress %d, ended %d, %d workers seen, ' ...
                                   '%d left; output "%s"'], workers, started, ended, ...
                                  numel(workerPids), numel(left), text); %#ok<AGROW>
    end
  end
end

