function status = drivers_suite(distDir)
% DRIVERS_SUITE  distortionDistances and rhoPathDistances as installed in
% DIST_DIR beside the modules and their engine:
%   - bit for bit one whole call of the module at 1, 2, 3 and 8 threads,
%     with uneven pieces, a job smaller than one piece, empty sets and the
%     complex inputs the modules take;
%   - argument checks before any work; the piece-size rule on a table;
%   - progress shown when asked, absent when turned off;
%   - as a user meets them, each in a fresh octave-cli from a script file:
%     both drivers end with exit status 0 and nothing printed after the
%     result; their peak resident size against the inputs and the result;
%     SIGINT mid-job stops the job as an interrupt (no try/catch takes it).
% Returns 0 when everything passed, 1 otherwise.
  addpath(distDir);
  parts = {@same_as_whole_call, @argument_errors, @piece_size_rule, @progress_output, ...
           @() fresh_processes(distDir), @() peak_memory(distDir), @() interruption(distDir)};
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
  images = rand(12, 10, 90);
  images(:, :, 7) = images(:, :, 3);            % exact matches skip the search
  feat = distortionFeatures(images);
  first = @(n) feat(:, :, 1:n, :);              % the first n images' features
  featComplex = complex(first(20), 0);
  X = [rand(3, 1500), 5 + rand(3, 300)];        % two parts: Inf between them
  [D2, NN] = knnGraph(X, 8);
  full2 = sum(X(:, 1:200) .^ 2, 1)' + sum(X(:, 1:200) .^ 2, 1) - 2 * (X(:, 1:200)' * X(:, 1:200));
  full2(full2 > 0.05) = Inf;
  subset = [1:37:1800, 1700.7];
  % name, the driver's inputs, the module call giving the whole result
  jobs = {
    'distortion 90 x 45, radius 2', {feat, first(45), 90, 45, 12, 10, 2}, ...
        @() brevane5(feat, first(45), 90, 45, 12, 10, 2)
    'distortion, 4-D features, radius 1', {feat, first(60), 1}, @() brevane5(feat, first(60), 90, 60, 12, 10, 1)
    'distortion, images, radius 2', {images, images(:, :, 1:45), 2}, ...
        @() brevane5(feat, first(45), 90, 45, 12, 10, 2)
    'distortion, uint8 images, radius 1', {uint8(255 * images), uint8(255 * images(:, :, 1:30)), 1}, ...
        @() brevane5(distortionFeatures(uint8(255 * images)), distortionFeatures(uint8(255 * images(:, :, 1:30))), 90, 30, 12, 10, 1)
    'distortion, complex features, sizes 20.5', {featComplex, first(30), 20.5, 30, 12, 10, 2}, ...
        @() brevane5(featComplex, first(30), 20.5, 30, 12, 10, 2)
    'distortion, empty set B', {first(60), first(0), 60, 0, 12, 10, 2}, @() brevane5(feat, feat, 60, 0, 12, 10, 2)
    'distortion, empty set A', {first(0), first(9), 0, 9, 12, 10, 2}, @() brevane5(feat, feat, 0, 9, 12, 10, 2)
    'distortion, empty image set B', {images, images(:, :, []), 1}, @() zeros(90, 0)
    'rho-path, neighbours, rho 2', {D2, NN, subset, 2}, @() firstOf(D2, NN, subset, 2)
    'rho-path, neighbours, rho 0', {D2, NN, subset, 0}, @() firstOf(D2, NN, subset, 0)
    'rho-path, neighbours, rho Inf', {D2, NN, subset, Inf}, @() firstOf(D2, NN, subset, Inf)
    'rho-path, complex D2 and subset', {complex(D2, 0), NN, complex(subset, 0), 2}, ...
        @() firstOf(complex(D2, 0), NN, complex(subset, 0), 2)
    'rho-path, full matrix, default rho', {full2, [], 1:3:200}, @() firstOf(full2, [], 1:3:200, 2)
    'rho-path, empty subset (refused)', {D2, NN, zeros(1, 0), 2}, @() firstOf(D2, NN, zeros(1, 0), 2)
  };
  % pieces and threads: uneven pieces, one piece for all, the driver's own
  % choice, more threads than the machine has
  settings = {
    {'PieceSize', 7, 'Threads', 1}
    {'piecesize', 4, 'threads', 2}
    {'PieceSize', 5, 'Threads', 3}
    {'PieceSize', 1000, 'Threads', 8}
    {'Threads', 8}
    {}
    {'Workers', 1000}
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
  few = big(:, :, 1:3, :);
  [D2, NN] = knnGraph(rand(2, 30), 3);
  badNN = NN;
  badNN(2, 7) = 31;
  % call, expected part of the message
  cases = {
    @() distortionDistances(feat, feat, 3, 3, 4, 4), 'usage'
    @() distortionDistances(single(feat), feat, 3, 3, 4, 4, 1), '''featA'' must be a double array'
    @() distortionDistances(feat, sparse(1), 3, 3, 4, 4, 1), '''featB'' must be a double array that is not sparse'
    @() distortionDistances(feat, feat, 3, [], 4, 4, 1), '''countB'' must not be empty'
    @() distortionDistances(feat, feat, 3, -1, 4, 4, 1), '''countB'' must lie from 0 to 2^31 - 1'
    @() distortionDistances(feat, feat, 3, 3, 4, NaN, 1), '''cols'' must lie from 0 to 2^31 - 1'
    @() distortionDistances(feat, feat(1:100), 3, 3, 4, 4, 1), '''featB'' must hold 18 x rows x cols x countB = 864'
    @() distortionDistances(feat, feat, 2, 3, 4, 4, 1), '''featA'' holds 864 values, more than 18 x rows x cols x countA = 576. A feature stack is plane-major'
    @() distortionDistances(feat, feat, 2, 3, 4, 4, 1), 'select images with featA(:, :, 1:2, :)'
    @() distortionDistances([feat(:); 0], feat, 3, 3, 4, 4, 1), '''featA'' holds 865 values, more than'
    @() distortionDistances(permute(feat, [3 1 2 4]), feat, 3, 3, 4, 4, 1), '''featA'' is 3 x 4 x 4 x 18, but rows, cols and countA say 4 x 4 x 3 x 18'
    @() distortionDistances(uint8(feat), feat, 3, 3, 4, 4, 1), 'must be a double array that is not sparse: distortionFeatures makes the features, in doubles, from images'
    @() distortionDistances(feat, zeros(4, 4, 3), 1), '''featB'' must be features as distortionFeatures makes them'
    @() distortionDistances(zeros(4, 4, 3), zeros(4, 5, 3), 1), '''imagesA'' (4 x 4 x 3) and ''imagesB'' (4 x 5 x 3) must have the same rows and cols.'
    @() distortionDistances(zeros(3, 28, 28), zeros(5, 28, 28), 1), 'They look count-first (count x rows x cols, as Python loaders give them): pass permute(imagesA, [2 3 1])'
    @() distortionDistances(zeros(3, 28, 28, 18), zeros(5, 28, 28, 18), 1), 'They look made from images stored count-first (count x rows x cols, as Python loaders give them): permute the images'
    @() distortionDistances(complex(zeros(4, 4, 3), 1), zeros(4, 4, 3), 1), '''imagesA'' must be real images'
    @() distortionDistances({1}, zeros(4, 4, 3), 1), '''imagesA'' must be images, a rows-by-cols-by-count array'
    @() distortionDistances(zeros(4, 4, 3), zeros(4, 4, 3), []), '''radius'' must not be empty'
    @() distortionDistances(zeros(4, 4, 3), zeros(4, 4, 3)), 'usage'
    @() distortionDistances(big, few, 3000, 3, 16, 16, 2, 'Threads', 0), '''Threads'' must be a positive integer'
    @() distortionDistances(big, few, 3000, 3, 16, 16, 2, 'Workers', 1.5), '''Workers'' must be a positive integer'
    @() distortionDistances(big, few, 3000, 3, 16, 16, 2, 'PieceSize', 1.5), '''PieceSize'' must be a positive integer'
    @() distortionDistances(big, few, 3000, 3, 16, 16, 2, 'Progress', 'yes'), '''Progress'' must be true or false'
    @() distortionDistances(big, few, 3000, 3, 16, 16, 2, 'Cluster', 1), '''Cluster'' must be ''slurm'', a connection'
    @() distortionDistances(big, few, 3000, 3, 16, 16, 2, 'Cluster', 'slurm'), 'needs a ''Checkpoint'' folder'
    @() distortionDistances(big, few, 3000, 3, 16, 16, 2, 'Checkpoint', 3), '''Checkpoint'' must be the name of a folder'
    @() distortionDistances(big, few, 3000, 3, 16, 16, 2, 'Slurm', struct()), '''Slurm'' options go with ''Cluster'', ''slurm'''
    @() distortionDistances(big, few, 3000, 3, 16, 16, 2, 'Cluster', 'slurm', 'Checkpoint', 'x', 'Slurm', struct('Nodes', 2)), 'the ''Slurm'' settings are'
    @() distortionDistances(big, few, 3000, 3, 16, 16, 2, 'Cluster', 'slurm', 'Checkpoint', 'x', 'Slurm', struct('tasks', 0)), 'the Slurm setting ''tasks'' must be a positive integer'
    @() distortionDistances(big, few, 3000, 3, 16, 16, 2, 'Timeout', 0), '''Timeout'' must be a positive number'
    @() distortionDistances(big, few, 3000, 3, 16, 16, 2, 'Speed', 1), 'the options are'
    @() distortionDistances(big, few, 3000, 3, 16, 16, 2, 'Threads'), 'name-value pairs'
    @() rhoPathDistances(D2, NN), 'usage'
    @() rhoPathDistances(D2(1:2, :), [], 1), '''D2'' must be a square matrix'
    @() rhoPathDistances(D2, double(NN), 1), '''NN'' must be an int32 matrix'
    @() rhoPathDistances(D2, badNN, 1), '''NN'' must hold node numbers from 1 to n = 30'
    @() rhoPathDistances(D2, NN, [1; 2]), '''subset'' must be a double row vector'
    @() rhoPathDistances(D2, NN, [1 31]), '''subset'' must hold node numbers from 1 to n = 30'
    @() rhoPathDistances(D2, NN, 1, -1), '''rho'' must be a double of at least 0'
    @() rhoPathDistances(D2, NN, 1, NaN), '''rho'' must be a double of at least 0'
    @() rhoPathDistances(D2, NN, 1, 2, 'workers', -2), '''workers'' must be a positive integer'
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

% The rule's numbers, each where it decides.
function failures = piece_size_rule()
  failures = {};
  % perColumn, perCall, left, processes, most, columns
  table = [
    0.01   0      10000  1   10000  200     % 2 seconds
    0.01   0.05   10000  1   10000  500     % 100 calls' time
    0.01   1      10000  1   10000  2000    % never over 20 seconds
    3      0      10000  1   10000  1       % at least one column
    0.01   0      150    1   10000  150     % at most the columns left
    0.01   0      10000  4   10000  200     % a quarter of each share is more
    0.01   0      1000   4   10000  62      % a quarter of each share
    0.01   0      10     4   10000  1       % at least one column each
    0.01   0.05   10000  1   120    120     % no more than most
  ];
  for i = 1:rows(table)
    got = mexdist_piece_size(table(i, 1), table(i, 2), table(i, 3), table(i, 4), table(i, 5));
    if got ~= table(i, 6)
      failures{end + 1} = sprintf('mexdist_piece_size(%g, %g, %g, %g, %g) = %g, expected %g', ...
                                  table(i, 1:5), got, table(i, 6)); %#ok<AGROW>
    end
  end
end

function failures = progress_output()
  failures = {};
  feat = distortionFeatures(rand(8, 8, 40));
  [D2, NN] = knnGraph(rand(2, 500), 5);
  % The directed lists leave stray points: their warning is not the
  % output looked at here.
  state = warning('off', 'rhoPathDistances:unreachable');
  restore = onCleanup(@() warning(state));
  % call, whether progress shows
  cases = {
    @() distortionDistances(feat, feat, 40, 40, 8, 8, 1, 'PieceSize', 4, 'Progress', true), true
    @() distortionDistances(feat, feat, 40, 40, 8, 8, 1, 'PieceSize', 4, 'Progress', false, 'Threads', 2), false
    @() rhoPathDistances(D2, NN, 1:50, 2, 'PieceSize', 5, 'Progress', true, 'Threads', 2), true
    @() rhoPathDistances(D2, NN, 1:50, 2, 'PieceSize', 5, 'Progress', false), false
    @() rhoPathDistances(D2, NN, 1:50, 2), false
  };
  for i = 1:size(cases, 1)
    text = evalc('cases{i, 1}();');
    shown = ~isempty(regexp(text, 'Distances: 100% of the work, \d+:\d\d elapsed, about 0:00 left\n$', 'once'));
    if shown ~= cases{i, 2} || (~shown && ~isempty(text))
      failures{end + 1} = sprintf('%s printed "%s"', func2str(cases{i, 1}), text); %#ok<AGROW>
    end
  end
  % A line shown before any work of the call is done tells no time left.
  text = evalc('mexdist_progress(''job'', tic, true, 0.25, -Inf, '''', 0.25);');
  if isempty(regexp(text, '^\rjob:  25% of the work, 0:00 elapsed, time left not known yet$', 'once'))
    failures{end + 1} = sprintf('progress before any work printed "%s"', text);
  end
end

% Runs LINES as a script file in a fresh octave-cli --no-history with the
% modules on the path; returns its exit status and its output. prefix is
% put before the command (taskset, ulimit).
function [status, text] = runScript(distDir, lines, prefix)
  if nargin < 3
    prefix = '';
  end
  script = [tempname() '.m'];
  fid = fopen(script, 'w');
  fprintf(fid, '1;\naddpath(''%s'');\n', distDir);
  fprintf(fid, '%s\n', lines{:});
  fclose(fid);
  removeScript = onCleanup(@() delete(script));
  [status, text] = system(sprintf('%s octave-cli --no-history --no-init-file --quiet %s 2>&1', prefix, script));
end

% The last line of a text, without its line break.
function line = lastLine(text)
  lines = strsplit(strtrim(text), sprintf('\n'));
  line = lines{end};
end

% A user's batch job: each driver on the threads in a fresh process, which
% clears everything and must exit with status 0, printing nothing after the
% result.
function failures = fresh_processes(distDir)
  failures = {};
  jobs = {
    'distortion', {'feat = distortionFeatures(rand(10, 10, 200));', ...
                   'dist = distortionDistances(feat, feat(:, :, 1:150, :), 200, 150, 10, 10, 2, ''PieceSize'', 20);', ...
                   'whole = brevane5(feat, feat(:, :, 1:150, :), 200, 150, 10, 10, 2);'}
    'distortion, images', {'images = uint8(255 * rand(10, 10, 200)); feat = distortionFeatures(images);', ...
                           'dist = distortionDistances(images, images(:, :, 1:150), 2, ''PieceSize'', 20);', ...
                           'whole = brevane5(feat, feat(:, :, 1:150, :), 200, 150, 10, 10, 2);'}
    'rho-path', {'[D2, NN] = knnGraph(rand(3, 20000), 8);', ...
                 'dist = rhoPathDistances(D2, NN, 1:100:20000, 2, ''PieceSize'', 30);', ...
                 '[whole, ~] = tamsellConn(D2, NN, 1:100:20000, 2);'}
  };
  for i = 1:size(jobs, 1)
    % The modules unloaded and the workspace cleared before the process
    % ends: nothing may still hold them.
    [status, text] = runScript(distDir, [jobs{i, 2}, {'same = isequal(dist, whole);', ...
                                                      'clear -x same; clear mex; clear functions;', ...
                                                      'printf(''same %d\n'', same);'}]);
    if status ~= 0 || ~strcmp(lastLine(text), 'same 1')
      failures{end + 1} = sprintf('%s in a fresh process: exit status %d, output "%s"', ...
                                  jobs{i, 1}, status, text); %#ok<AGROW>
    end
  end
end

% Peak resident size of a job in a fresh process: the inputs, and what the
% resident size grew by from the moment they were made (the peak is reset
% then, with clear_refs). At most 1.1 times the inputs and the result, and
% what the engine's threads need besides: for distortion 2 MB a thread
% (the lane kernel's band of packed images and the rows of a B image), for
% rho-path the graph's tables (a record of whole cache lines per node), each
% thread's search scratch (40 bytes per node) and a piece, as its columns
% are large (a column a thread), and the reachability check's column of
% each node's least distance.
function failures = peak_memory(distDir)
  failures = {};
  status = {'function kb = residentKb(field)', ...
            '  text = fileread(''/proc/self/status'');', ...
            '  kb = sscanf(regexp(text, [field '':\s*\d+''], ''match'', ''once'')(numel(field) + 2:end), ''%d'');', ...
            'end'};
  reset = ['fid = fopen(''/proc/self/clear_refs'', ''w''); fprintf(fid, ''5''); fclose(fid); ' ...
           'base = residentKb(''VmRSS'');'];
  jobs = {
    'distortion', 4, {'feat = distortionFeatures(rand(16, 16, 2000)); featB = feat(:, :, 1:200, :);', ...
                      'inputs = (numel(feat) + numel(featB)) * 8; result = 2000 * 200 * 8; extra = 4 * 2^21;', ...
                      reset, ...
                      'dist = distortionDistances(feat, featB, 2000, 200, 16, 16, 2, ''Threads'', 4);'}
    % rho-path: the tables (records and order, and the walk back into node
    % order, 4 bytes a node in the tables and in the host's copy of them),
    % the searches' scratch and a piece.
    'rho-path', 4, {'warning(''off'', ''rhoPathDistances:unreachable'');', ...
                    '[D2, NN] = knnGraph(rand(3, 200000), 10);', ...
                    'inputs = numel(D2) * 8 + numel(NN) * 4; result = 200000 * 64 * 8;', ...
                    'extra = 200000 * (ceil(10 * 12 / 64) * 64 + 4 * 40) + 4 * 200000 * 8 + 200000 * 9 + 2 * 200000 * 4;', ...
                    reset, ...
                    'dist = rhoPathDistances(D2, NN, 1:64, 2, ''Threads'', 4);'}
  };
  for i = 1:size(jobs, 1)
    lines = [status, jobs{i, 3}, ...
             {'peak = (residentKb(''VmHWM'') - base) * 1024 + inputs;', ...
              'printf(''peak %.1f MB, inputs + result %.1f MB, extra %.1f MB\n'', peak / 2^20, (inputs + result) / 2^20, extra / 2^20);', ...
              'printf(''within %d\n'', peak <= 1.1 * (inputs + result) + extra);'}];
    [code, text] = runScript(distDir, lines);
    fprintf('  %s: %s\n', jobs{i, 1}, strtrim(strtok(text, sprintf('\n'))));
    if code ~= 0 || ~strcmp(lastLine(text), 'within 1')
      failures{end + 1} = sprintf('peak memory of %s: exit status %d, output "%s"', jobs{i, 1}, code, text); %#ok<AGROW>
    end
  end
end

% An Octave process runs a job of about a minute; once progress shows it
% gets one SIGINT. It must end within a piece's time (a few seconds),
% without finishing the job and without its try/catch taking the
% interrupt for an error.
function failures = interruption(distDir)
  failures = {};
  output = [tempname() '.txt'];
  removeOutput = onCleanup(@() delete_if_there(output));
  jobs = {
    'distortion', 'feat = distortionFeatures(rand(16, 16, 2000)); job = @() distortionDistances(feat, feat, 2000, 2000, 16, 16, 2, ''Progress'', true, ''Threads'', 2);'
    'rho-path', '[D2, NN] = knnGraph(rand(3, 100000), 8); job = @() rhoPathDistances(D2, NN, 1:600, 2, ''Progress'', true, ''Threads'', 1);'
    'knnGraph', 'X = rand(200, 100000); job = @() knnGraph(X, 10, ''Threads'', 2);'
  };
  for i = 1:size(jobs, 1)
    script = [tempname() '.m'];
    fid = fopen(script, 'w');
    fprintf(fid, 'printf(''pid %%d\\n'', getpid()); addpath(''%s'');\n%s\n', distDir, jobs{i, 2});
    fprintf(fid, 'try\n  job();\n  disp(''finished'');\ncatch err\n  disp([''caught '' err.message]);\nend\n');
    fclose(fid);
    delete_if_there(output);
    shell = system(sprintf('octave-cli --no-history --no-init-file --quiet %s > %s 2>&1', script, output), ...
                   false, 'async');
    started = wait_for(@() exist(output, 'file') && ~isempty(strfind(fileread(output), 'elapsed')), 120);
    pid = sscanf(fileread(output), 'pid %d', 1);
    pause(1);
    if started
      kill(pid, 2);
    end
    clock = tic;
    ended = wait_for(@() waitpid(shell, WNOHANG()) == shell, 10);
    seconds = toc(clock);
    if ~ended
      kill(pid, 9);
      waitpid(shell);
    end
    delete(script);
    text = fileread(output);
    if ~started || ~ended || ~isempty(strfind(text, 'finished')) || ~isempty(strfind(text, 'caught'))
      failures{end + 1} = sprintf('SIGINT to %s: progress %d, ended %d after %.1f s; output "%s"', ...
                                  jobs{i, 1}, started, ended, seconds, text); %#ok<AGROW>
    end
    fprintf('  %s: ended %.1f s after SIGINT\n', jobs{i, 1}, seconds);
  end
end
