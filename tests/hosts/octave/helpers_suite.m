function status = helpers_suite(distDir, sourceDir)
% HELPERS_SUITE  The input helpers knnGraph and distortionFeatures as
% installed in DIST_DIR beside the modules (copies of those in SOURCE_DIR):
%   - knnGraph gives what a brute-force search gives, ties and the point
%     itself included, and refuses bad arguments with its messages;
%   - its symmetric lists are the union of those lists, edge by edge, feed
%     tamsellConn from a script in a fresh Octave, and the example of its
%     help gives what it says;
%   - it gives bit for bit what its former Octave search (knnGraph_reference)
%     gives, in 1 to 100 dimensions, on random points, grids and duplicates,
%     single and double, k from 1 to n - 1;
%   - 100000 points in 3-D complete without memory for an n-by-n matrix;
%   - a search of several seconds in a fresh Octave on one core runs in
%     pieces with progress and the right result, and stops at Ctrl-C;
%   - distortionFeatures gives hand-computed gradients, and its stack feeds
%     brevane5 and brevane in the documented order;
%   - help shows both texts.
% Returns 0 when everything passed, 1 otherwise.
  addpath(distDir);
  failures = installed(distDir, sourceDir);
  if isempty(failures)
    failures = [knn_against_brute_force(), knn_against_reference(), knn_symmetric(), ...
                knn_errors(), help_example(distDir), knn_symmetric_fresh_session(distDir), knn_large(), ...
                knn_pieces_and_interruption(distDir), ...
                feature_values(), feature_layout(), feature_errors(), help_texts(distDir)];
  end
  status = report_failures('helpers suite', failures);
end

function failures = installed(distDir, sourceDir)
  failures = {};
  for name = {'knnGraph', 'distortionFeatures'}
    where = which(name{1});
    if ~strcmp(where, fullfile(distDir, [name{1} '.m']))
      failures{end + 1} = sprintf('%s resolves to "%s"', name{1}, where); %#ok<AGROW>
    elseif ~strcmp(fileread(where), fileread(fullfile(sourceDir, [name{1} '.m'])))
      failures{end + 1} = sprintf('%s in %s is not the copy of %s', name{1}, distDir, sourceDir); %#ok<AGROW>
    end
  end
end

% The reference: every distance by the documented formula, then ordered by
% (distance, point number); with the point itself, it comes first.
function [D2, NN] = brute_force(X, k, withSelf)
  X = double(X);
  n = size(X, 2);
  D2 = zeros(k, n);
  NN = zeros(k, n, 'int32');
  for u = 1:n
    d = sum(bsxfun(@minus, X, X(:, u)) .^ 2, 1);
    ranked = sortrows([d(:), (1:n)']);
    ranked = ranked(ranked(:, 2) ~= u, :);
    if withSelf
      ranked = [0, u; ranked]; %#ok<AGROW>
    end
    D2(:, u) = ranked(1:k, 1);
    NN(:, u) = ranked(1:k, 2);
  end
end

function failures = knn_against_brute_force()
  failures = {};
  rand('twister', 7);
  randn('state', 7);
  grid = @(d, n, side) randi(side, d, n) - 1;   % integer points: many equal distances
  twoClusters = [randn(2, 300), bsxfun(@plus, 1e3, randn(2, 200))];
  duplicates = repmat(grid(3, 40, 3), 1, 5);
  % name, points, k values
  cases = {
    'line of the help text', [0 1 2 4; 0 0 0 0], [1 2 3]
    'one point per axis', [0 0 0; 1 2 3], [1 2]
    'small grid 2-D', grid(2, 60, 4), [1 5 59]
    'small grid 1-D', grid(1, 50, 6), [1 7 49]
    'random 5-D', randn(5, 80), [1 3 79]
    'grid 3-D, several blocks and strips', grid(3, 1500, 8), [1 10]
    'random 3-D, several blocks and strips', rand(3, 1200), [4]
    'duplicated points', duplicates, [1 6 12]
    'far offset', 1e8 + grid(3, 700, 5), [3]
    'two far clusters', twoClusters, [8]
    'dense core, sparse outliers', [randn(3, 1000), 40 * randn(3, 30)], [1 12]
    'single precision', single(randn(3, 400)), [5]
  };
  for i = 1:size(cases, 1)
    X = cases{i, 2};
    n = size(X, 2);
    for k = cases{i, 3}
      for withSelf = [false, true]
        if withSelf
          [D2, NN] = knnGraph(X, k, 'self', true);
        else
          [D2, NN] = knnGraph(X, k);
        end
        [refD2, refNN] = brute_force(X, k, withSelf);
        where = sprintf('knnGraph %s, k = %d, self = %d', cases{i, 1}, k, withSelf);
        if ~isa(D2, 'double') || ~isreal(D2) || ~isequal(size(D2), [k, n]) || ...
           ~isa(NN, 'int32') || ~isequal(size(NN), [k, n])
          failures{end + 1} = sprintf('%s: D2 %s %s, NN %s %s', where, class(D2), ...
                                      mat2str(size(D2)), class(NN), mat2str(size(NN))); %#ok<AGROW>
        elseif ~isequal(NN, refNN) || ~isequal(D2, refD2)
          failures{end + 1} = sprintf('%s: %d neighbours and %d distances differ from a brute-force search', ...
                                      where, nnz(NN ~= refNN), nnz(D2 ~= refD2)); %#ok<AGROW>
        end
      end
    end
  end
  % The option accepts any true-or-false scalar and any case of its name.
  X = grid(2, 30, 3);
  [D2, NN] = knnGraph(X, 4, 'Self', 1);
  [D2f, NNf] = knnGraph(X, 4, 'self', false);
  [refD2, refNN] = brute_force(X, 4, true);
  [refD2f, refNNf] = brute_force(X, 4, false);
  if ~isequal(NN, refNN) || ~isequal(D2, refD2) || ~isequal(NNf, refNNf) || ~isequal(D2f, refD2f)
    failures{end + 1} = 'knnGraph: ''Self'', 1 or ''self'', false is not read as the option';
  end
end

% Today's search against the former one, bit for bit.
function failures = knn_against_reference()
  failures = {};
  rand('twister', 17);
  randn('state', 17);
  grid = @(d, n, side) randi(side, d, n) - 1;
  % name, points, k values
  cases = {
    'random 1-D', rand(1, 700), [1 9 699]
    'grid 2-D', grid(2, 900, 6), [1 12]
    'random 3-D', rand(3, 3000), [1 10]
    'duplicates 3-D', repmat(grid(3, 100, 3), 1, 4), [1 7 399]
    'grid 5-D', grid(5, 800, 3), [6]
    'random 8-D', randn(8, 900), [5]
    'random 12-D', randn(12, 700), [4]
    'grid 20-D', grid(20, 500, 2), [1 10]
    'random 50-D', randn(50, 600), [1 8 599]
    'random 100-D', rand(100, 300), [3]
    'single 3-D', single(randn(3, 1500)), [1 6]
    'single 40-D', single(randn(40, 400)), [5 399]
  };
  for i = 1:size(cases, 1)
    X = cases{i, 2};
    for k = cases{i, 3}
      for withSelf = [false, true]
        [D2, NN] = knnGraph(X, k, 'self', withSelf);
        [refD2, refNN] = knnGraph_reference(X, k, 'self', withSelf);
        if ~isequal(class(NN), 'int32') || ~isequal(NN, refNN) || ~isequal(D2, refD2)
          failures{end + 1} = sprintf('knnGraph %s, k = %d, self = %d: %d neighbours and %d distances differ from the former search', ...
                                      cases{i, 1}, k, withSelf, nnz(NN ~= refNN), nnz(D2 ~= refD2)); %#ok<AGROW>
        end
      end
    end
  end
end

function failures = knn_errors()
  failures = {};
  X = rand(2, 5);
  % inputs, text the error must hold
  cases = {
    {X}, 'usage'
    {X, 0}, 'k must be an integer from 1 to n - 1 = 4'
    {X, 5}, 'k must be an integer from 1 to n - 1 = 4'
    {X, 6, 'self', true}, 'k must be an integer from 1 to n = 5'
    {X, 2.5}, 'k must be an integer'
    {X, NaN}, 'k must be an integer'
    {X, [1 2]}, 'k must be an integer'
    {X, '2'}, 'k must be an integer'
    {X, 2i}, 'k must be an integer'
    {rand(2, 1), 1}, 'k must be an integer from 1 to n - 1 = 0'
    {[1 NaN; 0 0], 1}, 'X must not hold NaN or Inf'
    {[1 Inf; 0 0], 1}, 'X must not hold NaN or Inf'
    {complex(X), 1}, 'real double or single'
    {int32(X * 10), 1}, 'real double or single'
    {X > 0.5, 1}, 'real double or single'
    {'abcd', 1}, 'real double or single'
    {{X}, 1}, 'real double or single'
    {rand(2, 3, 2), 1}, 'real double or single'
    {zeros(0, 5), 1}, 'non-empty'
    {X, 2, 'self'}, 'name-value pairs'
    {X, 2, 'itself', true}, 'the options are ''self'', ''Symmetric'' and ''Threads'''
    {X, 2, 'self', 2}, '''self'' must be true or false'
    {X, 2, 'self', [true false]}, '''self'' must be true or false'
    {X, 2, 'Symmetric', 'yes'}, '''Symmetric'' must be true or false'
    {X, 2, 'Threads', 0}, '''Threads'' must be a positive integer'
    {X, 2, 'workers', 1.5}, '''workers'' must be a positive integer'
    {rand(1000, 3), 10}, 'n - 1 = 2. X is 1000-by-3: 3 points of 1000 coordinates, as the points are its columns. For points as rows, pass X'''
    {rand(20, 3), 4, 'self', true}, 'k must be an integer from 1 to n = 3 (self included). X is 20-by-3'
  };
  for i = 1:size(cases, 1)
    message = '';
    try
      [D2, NN] = knnGraph(cases{i, 1}{:}); %#ok<ASGLU>
    catch err
      message = err.message;
    end
    if isempty(strfind(message, cases{i, 2})) || isempty(strfind(message, 'knnGraph'))
      failures{end + 1} = sprintf('knnGraph error case %d: "%s", expected "%s"', i, message, cases{i, 2}); %#ok<AGROW>
    end
  end
  % No hint where the points could not be rows, or k fits neither way.
  for args = {{rand(2, 5), 5}, {rand(30, 5), 40}}
    try
      knnGraph(args{1}{:});
    catch err
      if ~isempty(strfind(err.message, 'rows'))
        failures{end + 1} = sprintf('knnGraph: "%s" names rows', err.message); %#ok<AGROW>
      end
    end
  end
  % The smallest valid cases: one point with itself; two points.
  [D2, NN] = knnGraph(5, 1, 'self', true);
  [D2b, NNb] = knnGraph([0 3], 1);
  if ~isequal(D2, 0) || ~isequal(NN, int32(1)) || ~isequal(D2b, [9 9]) || ~isequal(NNb, int32([2 1]))
    failures{end + 1} = 'knnGraph: one point with itself or two points give wrong lists';
  end
  % Finite values whose sum overflows are points like any other.
  try
    [D2, NN] = knnGraph([realmax realmax -realmax; 0 1 0], 1);
    if ~isequal(NN, int32([2 1 1])) || ~isequal(D2, [1 1 Inf])
      failures{end + 1} = 'knnGraph: points whose sum overflows give wrong lists';
    end
  catch err
    failures{end + 1} = sprintf('knnGraph: points whose sum overflows refused: %s', err.message);
  end
end

% The symmetric lists against their union built edge by edge from the
% brute force: own list, then the points listing u that u lacks by (D2,
% number), then (Inf, u); with 'self' the row of u on top. Every edge at
% both ends with the same bits; the same on 1 thread.
function failures = knn_symmetric()
  failures = {};
  rand('twister', 23);
  randn('state', 23);
  grid = @(d, n, side) randi(side, d, n) - 1;
  % name, points, k values
  cases = {
    'line of the help text', [0 1 2 4; 0 0 0 0], [1 2 3]
    'grid 2-D', grid(2, 400, 5), [1 6]
    'random 3-D', rand(3, 1500), [10]
    'duplicates', repmat(grid(3, 30, 3), 1, 4), [1 5]
    'random 50-D', randn(50, 300), [1 7]
    'single 20-D', single(randn(20, 200)), [4]
  };
  for i = 1:size(cases, 1)
    X = cases{i, 2};
    n = size(X, 2);
    for k = cases{i, 3}
      for withSelf = [false, true]
        where = sprintf('knnGraph %s, k = %d, self = %d, symmetric', cases{i, 1}, k, withSelf);
        [D2, NN] = knnGraph(X, k, 'Symmetric', true, 'self', withSelf);
        [D2one, NNone] = knnGraph(X, k, 'Symmetric', 1, 'self', withSelf, 'Threads', 1);
        [refD2, refNN] = symmetric_union(X, k, withSelf);
        if ~isa(D2, 'double') || ~isa(NN, 'int32') || ~isequal(size(D2), size(refD2)) || ...
           ~isequal(size(NN), size(refNN))
          failures{end + 1} = sprintf('%s: D2 %s %s, NN %s %s, expected %s', where, class(D2), ...
                                      mat2str(size(D2)), class(NN), mat2str(size(NN)), ...
                                      mat2str(size(refNN))); %#ok<AGROW>
        elseif ~isequal(NN, refNN) || ~isequal(D2, refD2) || ~isequal(NNone, NN) || ~isequal(D2one, D2)
          failures{end + 1} = sprintf('%s: %d neighbours and %d distances differ from the union', ...
                                      where, nnz(NN ~= refNN), nnz(D2 ~= refD2)); %#ok<AGROW>
        end
      end
    end
  end
end

function [D2, NN] = symmetric_union(X, k, withSelf)
  others = k - withSelf;
  [d2, nn] = brute_force(X, others, false);
  n = size(X, 2);
  lists = repmat({zeros(0, 2)}, 1, n);
  for u = 1:n
    for r = 1:others
      v = nn(r, u);
      if ~any(nn(:, v) == u)
        lists{v}(end + 1, :) = [d2(r, u), double(u)];
      end
    end
  end
  width = others + max([0, cellfun(@(l) size(l, 1), lists)]);
  D2 = Inf(width, n);
  NN = repmat(int32(1:n), width, 1);
  for v = 1:n
    added = sortrows(lists{v});
    D2(1:others + size(added, 1), v) = [d2(:, v); added(:, 1)];
    NN(1:others + size(added, 1), v) = [nn(:, v); int32(added(:, 2))];
  end
  if withSelf
    D2 = [zeros(1, n); D2];
    NN = [int32(1:n); NN];
  end
end

% The example of help knnGraph, run as written: each line after "Example"
% that is code runs, and each "% D2 = ..., NN = ..." line after it holds.
function failures = help_example(distDir)
  failures = {};
  lines = strsplit(fileread(fullfile(distDir, 'knnGraph.m')), sprintf('\n'));
  first = find(~cellfun(@isempty, regexp(lines, '^%\s+Example')), 1);
  checked = 0;
  for i = first + 1:numel(lines)
    line = regexprep(lines{i}, '^%', '');
    if ~strncmp(lines{i}, '%', 1) || ~isempty(strfind(line, 'See also'))
      break;
    end
    if ~strncmp(line, '     ', 5)
      continue;   % prose
    end
    code = strtrim(line);
    if strncmp(code, '%', 1)
      expected = regexp(code, '(\w+) = (\[[^\]]*\])', 'tokens');
      for e = 1:numel(expected)
        value = eval(expected{e}{2});
        actual = eval(expected{e}{1});
        checked = checked + 1;
        if ~isequal(double(actual), value)
          failures{end + 1} = sprintf('help knnGraph: %s is %s, the example says %s', ...
                                      expected{e}{1}, mat2str(double(actual)), expected{e}{2}); %#ok<AGROW>
        end
      end
    else
      evalc(code);
    end
  end
  if checked < 4
    failures{end + 1} = sprintf('help knnGraph: %d results of the example checked', checked);
  end
end

% A script in a fresh Octave: the symmetric lists of 20000 points feed
% tamsellConn; the session ends with status 0 and the script's last line.
function failures = knn_symmetric_fresh_session(distDir)
  failures = {};
  script = [tempname() '.m'];
  cleanup = onCleanup(@() delete_if_there(script));
  fid = fopen(script, 'w');
  fprintf(fid, ['addpath(''%s''); rand(''twister'', 3); X = rand(3, 20000);\n' ...
                '[D2, NN] = knnGraph(X, 5, ''Symmetric'', true, ''Threads'', 2);\n' ...
                '[E2, counts] = tamsellConn(D2, NN, 1:10, 2);\n' ...
                'printf(''symmetric %%d rows, %%d unreached\\n'', size(NN, 1), nnz(isinf(E2)));\n'], ...
          distDir);
  fclose(fid);
  [status, text] = system(sprintf('octave-cli --no-history --no-init-file --quiet %s 2>&1', script));
  lines = strsplit(strtrim(text), sprintf('\n'));
  if status ~= 0 || isempty(regexp(lines{end}, '^symmetric \d+ rows, 0 unreached$', 'once'))
    failures{end + 1} = sprintf('knnGraph symmetric in a fresh Octave: status %d, output "%s"', ...
                                status, text);
  end
end

% 100000 points in 3-D: an n-by-n matrix would take 80 GB (10 GB as a
% logical). The peak resident memory of the call must stay below 512 MB
% above what it was before, and a sample of the columns must be those of a
% brute-force search over all points.
function failures = knn_large()
  failures = {};
  rand('twister', 11);
  n = 100000;
  k = 10;
  X = rand(3, n);
  before = status_kb('VmRSS');
  reset_peak();
  started = tic;
  [D2, NN] = knnGraph(X, k);
  seconds = toc(started);
  peakKb = status_kb('VmHWM');
  fprintf('knnGraph on %d points in 3-D, k = %d: %.1f s, peak memory %+.0f MB\n', ...
          n, k, seconds, (peakKb - before) / 1024);
  if peakKb - before > 512 * 1024
    failures{end + 1} = sprintf('knnGraph on %d points: peak memory grew by %.0f MB', ...
                                n, (peakKb - before) / 1024);
  end
  sample = randperm(n, 50);
  for u = sample
    d = sum(bsxfun(@minus, X, X(:, u)) .^ 2, 1);
    d(u) = Inf;
    ranked = sortrows([d(:), (1:n)']);
    if ~isequal(NN(:, u), int32(ranked(1:k, 2))) || ~isequal(D2(:, u), ranked(1:k, 1))
      failures{end + 1} = sprintf('knnGraph on %d points: column %d differs from a brute-force search', n, u); %#ok<AGROW>
      break;
    end
  end
end

% A fresh Octave on one core runs a search of several seconds in 50-D:
% progress shows, and a sample of its columns is that of a brute-force
% search. The same job, made longer, ends at Ctrl-C once progress shows.
function failures = knn_pieces_and_interruption(distDir)
  failures = {};
  script = [tempname() '.m'];
  output = [tempname() '.txt'];
  cleanup = onCleanup(@() cellfun(@(f) delete_if_there(f), {script, output}));
  cpu = first_allowed_cpu();
  check = ['u = randperm(n, 20); ok = true; ' ...
           'for v = u, d = sum(bsxfun(@minus, X, X(:, v)) .^ 2, 1); d(v) = Inf; ' ...
           'r = sortrows([d(:), (1:n)'']); ok = ok && isequal(NN(:, v), int32(r(1:5, 2))) && ' ...
           'isequal(D2(:, v), r(1:5, 1)); end; if ok, disp(''sample right''); end'];
  job = 'rand(''twister'', 5); n = %d; X = rand(50, n); [D2, NN] = knnGraph(X, 5); disp(''finished''); %s';
  % points, interrupted
  cases = {100000, false; 150000, true};
  for i = 1:size(cases, 1)
    fid = fopen(script, 'w');
    fprintf(fid, 'printf(''pid %%d\\n'', getpid()); addpath(''%s'');\n', distDir);
    fprintf(fid, job, cases{i, 1}, check);
    fclose(fid);
    delete_if_there(output);
    shell = system(sprintf('taskset -c %d octave-cli --no-history --no-init-file --quiet %s > %s 2>&1', ...
                           cpu, script, output), false, 'async');
    if ~cases{i, 2}
      ended = wait_for(@() waitpid(shell, WNOHANG()) == shell, 120);
      text = fileread(output);
      if ~ended || isempty(strfind(text, 'knnGraph: 100% of the points')) || ...
         isempty(strfind(text, 'sample right'))
        failures{end + 1} = sprintf('knnGraph in pieces on one core: ended %d, output "%s"', ended, text); %#ok<AGROW>
      end
      if ~ended
        kill(sscanf(text, 'pid %d', 1), 9);
        waitpid(shell);
      end
      continue;
    end
    started = wait_for(@() exist(output, 'file') && ~isempty(strfind(fileread(output), 'knnGraph:')), 60);
    pid = sscanf(fileread(output), 'pid %d', 1);
    kill(pid, 2);
    ended = wait_for(@() waitpid(shell, WNOHANG()) == shell, 10);
    if ~ended
      kill(pid, 9);
      waitpid(shell);
    end
    text = fileread(output);
    if ~started || ~ended || ~isempty(strfind(text, 'finished'))
      failures{end + 1} = sprintf('knnGraph at Ctrl-C: progress %d, ended %d, output "%s"', ...
                                  started, ended, text); %#ok<AGROW>
    end
  end
end

% The lowest processor this process may run on.
function cpu = first_allowed_cpu()
  [~, text] = system(sprintf('taskset -pc %d', getpid()));
  cpu = sscanf(regexprep(text, '.*: *', ''), '%d', 1);
end

function kb = status_kb(field)
  found = regexp(fileread('/proc/self/status'), [field ':\s*(\d+)\s*kB'], 'tokens', 'once');
  kb = str2double(found{1});
end

% Linux resets the peak resident size of a process on writing 5 to its
% clear_refs.
function reset_peak()
  fid = fopen('/proc/self/clear_refs', 'w');
  if fid >= 0
    fprintf(fid, '5');
    fclose(fid);
  end
end

function failures = feature_values()
  failures = {};
  % Three images of 4 rows and 5 columns: a ramp across the columns, a ramp
  % down the rows, one bright pixel at row 2, column 3.
  images = zeros(4, 5, 3);
  images(:, :, 1) = repmat(1:5, 4, 1);
  images(:, :, 2) = repmat((1:4)' * 3, 1, 5);
  images(2, 3, 3) = 1;
  % The pixels' own horizontal and vertical gradients, by hand: 8 per unit
  % step inside, 4 on the first and last column (row) where the border
  % repeats; the bright pixel seen by the kernel from each side.
  own = cat(3, ...
    repmat([4 8 8 8 4], 4, 1), zeros(4, 5), ...
    zeros(4, 5), repmat([12; 24; 24; 12], 1, 5), ...
    [0 1 0 -1 0; 0 2 0 -2 0; 0 1 0 -1 0; 0 0 0 0 0], ...
    [0 1 2 1 0; 0 0 0 0 0; 0 -1 -2 -1 0; 0 0 0 0 0]);
  % The ramps' features at the neighbours left and right (q = 2 and 8) or
  % above and below (q = 4 and 6): shifted gradients, the edge repeated.
  byHand = {
    'column ramp, own horizontal', 1, 9, own(:, :, 1)
    'column ramp, own vertical', 1, 10, own(:, :, 2)
    'row ramp, own horizontal', 2, 9, own(:, :, 3)
    'row ramp, own vertical', 2, 10, own(:, :, 4)
    'bright pixel, own horizontal', 3, 9, own(:, :, 5)
    'bright pixel, own vertical', 3, 10, own(:, :, 6)
    'column ramp, left neighbour', 1, 3, repmat([4 4 8 8 8], 4, 1)
    'column ramp, right neighbour', 1, 15, repmat([8 8 8 4 4], 4, 1)
    'row ramp, upper neighbour', 2, 8, repmat([12; 12; 24; 24], 1, 5)
    'row ramp, lower neighbour', 2, 12, repmat([24; 24; 12; 12], 1, 5)
    'bright pixel, upper left neighbour', 3, 1, [0 0 1 0 -1; 0 0 1 0 -1; 0 0 2 0 -2; 0 0 1 0 -1]
    'bright pixel, lower right neighbour', 3, 18, [0 0 0 0 0; -1 -2 -1 0 0; 0 0 0 0 0; 0 0 0 0 0]
  };
  feat = distortionFeatures(images);
  if ~isa(feat, 'double') || ~isequal(size(feat), [4 5 3 18])
    failures{end + 1} = sprintf('distortionFeatures: %s of size %s', class(feat), mat2str(size(feat)));
    return;
  end
  for i = 1:size(byHand, 1)
    got = feat(:, :, byHand{i, 2}, byHand{i, 3});
    if ~isequal(got, byHand{i, 4})
      failures{end + 1} = sprintf('distortionFeatures %s (feature %d): %s, expected %s', byHand{i, 1}, ...
                                  byHand{i, 3}, mat2str(got), mat2str(byHand{i, 4})); %#ok<AGROW>
    end
  end
  % Every position of the neighbourhood in the documented order, from the
  % hand-computed gradients of the bright pixel.
  offsets = [-1 -1; 0 -1; 1 -1; -1 0; 0 0; 1 0; -1 1; 0 1; 1 1];
  for q = 1:9
    x = min(max((1:4) + offsets(q, 1), 1), 4);
    y = min(max((1:5) + offsets(q, 2), 1), 5);
    if ~isequal(feat(:, :, 3, 2 * q - 1), own(x, y, 5)) || ~isequal(feat(:, :, 3, 2 * q), own(x, y, 6))
      failures{end + 1} = sprintf('distortionFeatures: position %d holds the wrong gradients', q); %#ok<AGROW>
    end
  end
  % Other classes and shapes: converted to double; one image as a matrix;
  % a single row or column; no pixels.
  if ~isequal(distortionFeatures(uint8(images * 10)), distortionFeatures(images * 10)) || ...
     ~isequal(distortionFeatures(single(images)), feat) || ...
     ~isequal(distortionFeatures(images(:, :, 3)), feat(:, :, 3, :)) || ...
     ~isequal(distortionFeatures(images(:, :, 3) > 0), feat(:, :, 3, :))
    failures{end + 1} = 'distortionFeatures: another class or one image as a matrix gives other features';
  end
  row = distortionFeatures(1:4);
  if ~isequal(size(row), [1 4 1 18]) || ~isequal(row(1, :, 1, 9), [4 8 8 4]) || any(row(1, :, 1, 10) ~= 0)
    failures{end + 1} = sprintf('distortionFeatures of a single row: %s', mat2str(squeeze(row)));
  end
  if ~isequal(size(distortionFeatures(zeros(3, 0, 2))), [3 0 2 18]) || ...
     ~isequal(size(distortionFeatures(zeros(3, 4, 0))), [3 4 0 18])
    failures{end + 1} = 'distortionFeatures without pixels or images: wrong size';
  end
end

% A feature stack written value by value at the offsets the modules read,
% from the gradient formulas of the help text, against distortionFeatures:
% the same values and, through brevane5 and brevane, the same distances.
function failures = feature_layout()
  failures = {};
  rand('twister', 5);
  rows = 5;
  cols = 7;
  imagesA = rand(rows, cols, 3);
  imagesB = rand(rows, cols, 2);
  featA = distortionFeatures(imagesA);
  featB = distortionFeatures(imagesB);
  flatA = by_hand(imagesA);
  flatB = by_hand(imagesB);
  if ~isequal(featA(:), flatA) || ~isequal(featB(:), flatB)
    failures{end + 1} = sprintf('distortionFeatures: %d values differ from the documented order', ...
                                nnz(featA(:) ~= flatA) + nnz(featB(:) ~= flatB));
  end
  for module = {'brevane5', 'brevane'}
    f = str2func(module{1});
    dist = f(featA, featB, 3, 2, rows, cols, 2);
    want = f(flatA, flatB, 3, 2, rows, cols, 2);
    if ~isequal(dist, want) || ~all(dist(:) > 0)
      failures{end + 1} = sprintf('%s on distortionFeatures: %s, by hand %s', module{1}, ...
                                  mat2str(dist), mat2str(want)); %#ok<AGROW>
    end
  end
  % The documented call, from images to distances: each image is nearest
  % to itself.
  dist = brevane5(featA, featA, size(imagesA, 3), size(imagesA, 3), size(imagesA, 1), size(imagesA, 2), 2);
  [~, nearest] = min(dist, [], 2);
  if ~isequal(diag(dist), zeros(3, 1)) || ~isequal(nearest, (1:3)')
    failures{end + 1} = sprintf('brevane5 of a set against itself: %s', mat2str(dist));
  end
end

function flat = by_hand(images)
  [rows, cols, count] = size(images);
  flat = zeros(rows * cols * count * 18, 1);
  at = @(x, y, t) images(min(max(x, 1), rows), min(max(y, 1), cols), t);
  gh = @(x, y, t) (at(x - 1, y + 1, t) - at(x - 1, y - 1, t)) + 2 * (at(x, y + 1, t) - at(x, y - 1, t)) ...
                  + (at(x + 1, y + 1, t) - at(x + 1, y - 1, t));
  gv = @(x, y, t) (at(x + 1, y - 1, t) - at(x - 1, y - 1, t)) + 2 * (at(x + 1, y, t) - at(x - 1, y, t)) ...
                  + (at(x + 1, y + 1, t) - at(x - 1, y + 1, t));
  clampRow = @(x) min(max(x, 1), rows);
  clampCol = @(y) min(max(y, 1), cols);
  for t = 1:count
    for y = 1:cols
      for x = 1:rows
        q = 0;
        for dy = -1:1
          for dx = -1:1
            q = q + 1;
            nx = clampRow(x + dx);
            ny = clampCol(y + dy);
            for p = [2 * q - 1, 2 * q]
              offset = (x - 1) + rows * (y - 1) + rows * cols * ((t - 1) + count * (p - 1));
              if p == 2 * q - 1
                flat(offset + 1) = gh(nx, ny, t);
              else
                flat(offset + 1) = gv(nx, ny, t);
              end
            end
          end
        end
      end
    end
  end
end

function failures = feature_errors()
  failures = {};
  cases = {
    {}, 'usage'
    {complex(rand(3))}, 'real numeric'
    {'abc'}, 'real numeric'
    {{rand(3)}}, 'real numeric'
    {rand(3, 3, 2, 2)}, 'real numeric'
  };
  for i = 1:size(cases, 1)
    message = '';
    try
      feat = distortionFeatures(cases{i, 1}{:}); %#ok<NASGU>
    catch err
      message = err.message;
    end
    if isempty(strfind(message, cases{i, 2})) || isempty(strfind(message, 'distortionFeatures'))
      failures{end + 1} = sprintf('distortionFeatures error case %d: "%s", expected "%s"', ...
                                  i, message, cases{i, 2}); %#ok<AGROW>
    end
  end
end

% help shows every line of the help comment of each file.
function failures = help_texts(distDir)
  failures = {};
  for name = {'knnGraph', 'distortionFeatures'}
    shown = evalc(['help ' name{1}]);
    lines = strsplit(fileread(fullfile(distDir, [name{1} '.m'])), sprintf('\n'));
    first = find(strncmp(lines, '%', 1), 1);
    last = first;
    while last < numel(lines) && strncmp(lines{last + 1}, '%', 1)
      last = last + 1;
    end
    for k = first:last
      line = regexprep(lines{k}, '^%', '');
      if ~isempty(strtrim(line)) && isempty(strfind(shown, line))
        failures{end + 1} = sprintf('help %s lacks "%s"', name{1}, line); %#ok<AGROW>
        break;
      end
    end
  end
end
