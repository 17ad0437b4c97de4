function status = rho_tools_suite(distDir)
% RHO_TOOLS_SUITE  rhoPathDistances' 'RhoScale' and warnings, rhoPathLabels
% and rhoPathClusters as installed in DIST_DIR:
%   - 'RhoScale' gives tamsellConn's E2 at rho over the scale, bit for bit;
%   - edges lost to overflow and unreachable nodes are warned of with their
%     identifiers and the right counts, and nothing is warned otherwise;
%   - rhoPathLabels is the label of the nearest labelled point of one
%     whole tamsellConn call, bit for bit in its distances, in batches of
%     sources, for numbers and strings, unreachable points included;
%   - rhoPathClusters is deterministic for a seed, separates what is
%     separate, takes medoids among all points, and with every point a
%     landmark no single swap of a medoid lowers the whole matrix's
%     k-medoids cost (the sum of squared distances);
%   - the errors; the help examples; a fresh octave-cli script.
% Returns 0 when everything passed, 1 otherwise.
  addpath(distDir);
  parts = {@rho_scale, @warnings, @labels_as_nearest_source, @label_errors, @clusters_behaviour, ...
           @cluster_errors, @help_examples, @() fresh_process(distDir)};
  failures = run_parts(parts);
  status = report_failures('rho tools suite', failures);
end

function same = identical(a, b)
  same = isnumeric(a) && isequal(size(a), size(b)) && ...
         isequal(typecast(a(:), 'uint64'), typecast(b(:), 'uint64'));
end

% The median edge length as the help defines it.
function s = median_length(D2, NN)
  n = size(D2, 2);
  lengths = [];
  for u = 1:n
    for r = 1:size(D2, 1)
      if isempty(NN)
        other = r ~= u;
      else
        other = NN(r, u) ~= u;
      end
      if isfinite(D2(r, u)) && D2(r, u) >= 0 && other
        lengths(end + 1) = sqrt(D2(r, u)); %#ok<AGROW>
      end
    end
  end
  s = median(lengths);
end

function failures = rho_scale()
  failures = {};
  rand('twister', 5);
  X = 40 * rand(3, 300);
  [D2, NN] = knnGraph(X, 6, 'Symmetric', true);
  full2 = sum(X(:, 1:80) .^ 2, 1)' + sum(X(:, 1:80) .^ 2, 1) - 2 * (X(:, 1:80)' * X(:, 1:80));
  full2 = max(full2, 0);
  full2(full2 > 300) = Inf;
  subset = [1 7 50 80];
  s = median_length(D2, NN);
  sFull = median_length(full2, []);
  % name, rhoPathDistances' inputs, the rho tamsellConn takes
  cases = {
    'median, lists', {D2, NN, subset, 10, 'RhoScale', 'median'}, D2, NN, 10 / s
    'median, full matrix', {full2, [], subset, 3, 'rhoscale', 'Median'}, full2, [], 3 / sFull
    'a length', {D2, NN, subset, 2, 'RhoScale', 4}, D2, NN, 0.5
    'none', {D2, NN, subset, 0.3, 'RhoScale', 'none'}, D2, NN, 0.3
    'median, rho 0', {D2, NN, subset, 0, 'RhoScale', 'median'}, D2, NN, 0
    'median, rho Inf', {D2, NN, subset, Inf, 'RhoScale', 'median'}, D2, NN, Inf
  };
  for i = 1:size(cases, 1)
    [whole, ~] = tamsellConn(cases{i, 3}, cases{i, 4}, subset, cases{i, 5});
    got = rhoPathDistances(cases{i, 2}{:}, 'Threads', 2);
    if ~identical(got, whole)
      failures{end + 1} = sprintf('RhoScale %s differs from tamsellConn at rho / scale', cases{i, 1}); %#ok<AGROW>
    end
  end
  errors = {
    @() rhoPathDistances(D2, NN, 1, 2, 'RhoScale', 'mean'), '''RhoScale'' must be ''none'', ''median'' or a positive length'
    @() rhoPathDistances(D2, NN, 1, 2, 'RhoScale', -1), '''RhoScale'' must be'
    @() rhoPathDistances(D2, NN, 1, 2, 'RhoScale', Inf), '''RhoScale'' must be'
    @() rhoPathDistances(zeros(2, 5), int32([2 1 4 3 4; 3 3 1 5 3]), 1, 2, 'RhoScale', 'median'), 'the median edge length of this graph is 0'
    @() rhoPathDistances(D2, NN, 1, 1e-320, 'RhoScale', 1e10), 'outside 0 < rho < Inf'
  };
  for i = 1:size(errors, 1)
    message = message_of(errors{i, 1});
    if isempty(strfind(message, errors{i, 2})) || ~strncmp(message, 'rhoPathDistances: ', 18)
      failures{end + 1} = sprintf('RhoScale error %d: "%s", expected "%s"', i, message, errors{i, 2}); %#ok<AGROW>
    end
  end
end

% The warning a call gives: its identifier and message ('' for none).
% Only the warning ID is on, or all of the three functions' where ID is ''.
function [id, message] = warning_of(call, id)
  lastwarn('', '');
  state = warning('off', 'all');
  restore = onCleanup(@() warning(state));
  ids = {id};
  if isempty(id)
    ids = strcat({'rhoPathDistances', 'rhoPathLabels', 'rhoPathClusters'}, ':unreachable');
    ids = [ids, strrep(ids, 'unreachable', 'overflow')];
  end
  for i = 1:numel(ids)
    warning('on', ids{i});
  end
  evalc('call();');
  [message, id] = lastwarn();
end

function failures = warnings()
  failures = {};
  rand('twister', 8);
  X = [rand(2, 200), 10 + rand(2, 100)];      % two parts, 10 apart
  [D2, NN] = knnGraph(X, 5);                  % directed: stray points
  [E2, ~] = tamsellConn(D2, NN, 1:3, 2);
  unreached = sum(all(isinf(E2), 2));
  [S2, SN] = knnGraph(X, 5, 'Symmetric', true);
  rho = 800 / max(sqrt(S2(isfinite(S2))));    % some edges overflow
  [E2, ~] = tamsellConn(S2, SN, [1 250], rho);
  lengths = sqrt(S2(isfinite(S2)));
  lost = sum(exp(rho * lengths) - 1 == Inf);
  % name, call, identifier, a part of the message
  cases = {
    'directed, one part', @() rhoPathDistances(D2, NN, 1:3, 2), 'rhoPathDistances:unreachable', sprintf('%d of 300 nodes', unreached)
    'overflow', @() rhoPathDistances(S2, SN, [1 250], rho), 'rhoPathDistances:overflow', sprintf('overflows for %d edges', lost)
    'symmetric, both parts', @() rhoPathDistances(S2, SN, [1 250], 2), '', ''
    'symmetric, one part', @() rhoPathDistances(S2, SN, 1, 0), 'rhoPathDistances:unreachable', '100 of 300 nodes are unreachable from every source'
    'labels, one part labelled', @() rhoPathLabels(X, [1 2 NaN(1, 298)]), 'rhoPathLabels:unreachable', '100 of 300 nodes are unreachable from every labelled point'
    'labels, overflow', @() rhoPathLabels(X, [1 2 NaN(1, 297) 1], 'Rho', 1000), 'rhoPathLabels:overflow', 'overflows for'
    'clusters, connected', @() rhoPathClusters(X, 2), '', ''
    'clusters, more parts than c', @() rhoPathClusters(X, 1, 'K', 3), 'rhoPathClusters:unreachable', 'of 300 nodes are unreachable from every medoid'
  };
  for i = 1:size(cases, 1)
    [id, message] = warning_of(cases{i, 2}, cases{i, 3});
    if ~strcmp(id, cases{i, 3}) || isempty(cases{i, 4}) ~= isempty(message) || ...
       (~isempty(message) && isempty(strfind(message, cases{i, 4})))
      failures{end + 1} = sprintf('warning of %s: %s "%s", expected %s "%s"', cases{i, 1}, id, ...
                                  message, cases{i, 3}, cases{i, 4}); %#ok<AGROW>
    end
  end
  if ~any(all(isinf(E2), 2)) && lost == 0
    failures{end + 1} = 'the overflow case loses no edge';
  end
  % The unreachable rows are those whose least entry is Inf, as min takes
  % it past NaN, whichever column they start in.
  mixes = [Inf 1 Inf; Inf Inf Inf; NaN Inf NaN; NaN NaN NaN; 2 Inf Inf; Inf NaN 3; Inf NaN Inf];
  state = warning('off', 'mixes:unreachable');
  for columns = {1:3, [2 1 3], 3, [3 1]}
    E2 = mixes(:, columns{1});
    got = mexdist_rho_warnings('mixes', [], [], 0, E2, 'source');
    if ~isequal(got, find(min(E2, [], 2) == Inf)) || isempty(got)
      failures{end + 1} = sprintf('unreachable rows of the mixes, columns %s: %s', ...
                                  mat2str(columns{1}), mat2str(got)); %#ok<AGROW>
    end
  end
  warning(state);
end

function failures = labels_as_nearest_source()
  failures = {};
  rand('twister', 11);
  randn('state', 11);
  X = [randn(3, 400), 6 + randn(3, 300)];
  truth = [ones(1, 400), 2 * ones(1, 300)];
  given = NaN(1, 700);
  picked = sort([randperm(400, 70), 400 + randperm(300, 30)]);   % 100: two batches
  given(picked) = truth(picked);
  options = {'K', 7, 'Rho', 4};
  [S2, SN] = knnGraph(X, 7, 'Symmetric', true);
  [E2, ~] = tamsellConn(S2, SN, picked, 4 / median_length(S2, SN));
  [best, column] = min(E2, [], 2);
  expected = given;
  expected(isnan(given)) = given(picked(column(isnan(given))));
  [labels, dist, unreachable] = rhoPathLabels(X, given, options{:}, 'Threads', 3);
  bestOfOthers = sqrt(best);
  bestOfOthers(picked) = 0;
  if ~isequal(labels, expected) || ~identical(dist, bestOfOthers) || ~isempty(unreachable)
    failures{end + 1} = 'labels: not the nearest labelled point of one tamsellConn call';
  end
  names = {'', 'a', 'b'};
  text = repmat({''}, 1, 700);
  text(picked) = names(given(picked) + 1);
  textLabels = rhoPathLabels(X, text', options{:});
  if ~iscell(textLabels) || ~isequal(size(textLabels), [700 1]) || ~isequal(textLabels', names(expected + 1))
    failures{end + 1} = 'labels: strings do not follow the numbers';
  end
  % A directed graph leaves stray points; they keep no label.
  [D2, NN] = knnGraph(X, 3);
  [E2, ~] = tamsellConn(D2, NN, picked, 4);
  stray = find(all(isinf(E2), 2));
  warning('off', 'rhoPathLabels:unreachable');
  [labels, dist, unreachable] = rhoPathLabels(X, given, 'K', 3, 'Rho', 4, 'RhoScale', 'none', 'Symmetric', false);
  warning('on', 'rhoPathLabels:unreachable');
  if isempty(stray) || ~isequal(unreachable, stray) || ~all(isnan(labels(stray))) || ...
     ~all(dist(stray) == Inf) || any(isnan(labels(setdiff(1:700, stray))))
    failures{end + 1} = 'labels: unreachable points not NaN at Inf, or not listed';
  end
end

function failures = label_errors()
  failures = {};
  X = rand(2, 20);
  two = [1 2 NaN(1, 18)];
  cases = {
    @() rhoPathLabels(X), 'usage'
    @() rhoPathLabels(X, two(1:19)), 'labels must hold one label per point: 20, not 19'
    @() rhoPathLabels(X, [1 1 NaN(1, 18)]), 'at least two different labels must be given, not 1'
    @() rhoPathLabels(X, NaN(1, 20)), 'at least two different labels must be given, not 0'
    @() rhoPathLabels(X, [{'a', 'b'}, repmat({''}, 1, 17)]), 'labels must hold one label per point'
    @() rhoPathLabels(X, [{'a', 3}, repmat({''}, 1, 18)]), 'a cell of labels must hold strings'
    @() rhoPathLabels(X, repmat('a', 1, 20)), 'labels must be numbers'
    @() rhoPathLabels([X, [NaN; 0]], [two, NaN]), 'X must not hold NaN or Inf'
    @() rhoPathLabels(X, two, 'Rho', -1), '''Rho'' must be a real double of at least 0'
    @() rhoPathLabels(X, two, 'Symmetric', 2), '''Symmetric'' must be true or false'
    @() rhoPathLabels(X, two, 'Seed', 2), 'the options are ''K'', ''Rho'', ''RhoScale'', ''Symmetric'' and those of rhoPathDistances'
    @() rhoPathLabels(X, two, 'K'), 'options come in name-value pairs'
    @() rhoPathLabels(X, two, 'K', 20), 'k must be an integer from 1 to n - 1 = 19'
    @() rhoPathLabels(X, two, 'Threads', 0), '''Threads'' must be a positive integer'
  };
  for i = 1:size(cases, 1)
    message = message_of(cases{i, 1});
    if isempty(strfind(message, cases{i, 2}))
      failures{end + 1} = sprintf('rhoPathLabels error %d: "%s", expected "%s"', i, message, cases{i, 2}); %#ok<AGROW>
    end
  end
end

% Equal, NaN (in no cluster) included.
function same = same_parts(a, b)
  same = isequal(isnan(a), isnan(b)) && isequal(a(~isnan(a)), b(~isnan(b)));
end

% The k-medoids cost of MEDOIDS over the whole matrix E2 of squared
% distances.
function cost = medoid_cost(E2, medoids)
  cost = sum(min(E2(:, medoids), [], 2));
end

function failures = clusters_behaviour()
  failures = {};
  rand('twister', 21);
  randn('state', 21);
  centres = [0 0; 8 0; 0 8; 8 8]';
  X = [];
  truth = [];
  for j = 1:4
    X = [X, bsxfun(@plus, centres(:, j), randn(2, 60 + 10 * j))]; %#ok<AGROW>
    truth = [truth, j * ones(1, 60 + 10 * j)]; %#ok<AGROW>
  end
  n = size(X, 2);
  [clusters, medoids] = rhoPathClusters(X, 4, 'Landmarks', 50, 'Seed', 7, 'Threads', 1);
  [again, medoidsAgain] = rhoPathClusters(X, 4, 'Landmarks', 50, 'Seed', 7, 'Threads', 4, 'PieceSize', 3);
  if ~isequal(clusters, again) || ~isequal(medoids, medoidsAgain)
    failures{end + 1} = 'clusters: not the same for one seed on other threads and pieces';
  end
  if ~isequal(clusters, truth) || ~isequal(clusters(medoids), 1:4)
    failures{end + 1} = sprintf('clusters: four separate blobs not found (%s), or medoids outside their clusters', ...
                                mat2str(accumarray([truth', clusters'], 1)));
  end
  % Every point a landmark: no swap of a medoid for a point lowers the cost.
  small = X(:, 1:3:end);
  m = size(small, 2);
  [clusters, medoids] = rhoPathClusters(small, 5, 'Landmarks', m, 'K', 6, 'Rho', 3);
  [S2, SN] = knnGraph(small, 6, 'Symmetric', true);
  [E2, ~] = tamsellConn(S2, SN, 1:m, 3 / median_length(S2, SN));
  cost = medoid_cost(E2, medoids);
  [~, nearestMedoid] = min(E2(:, medoids), [], 2);
  better = 0;
  for slot = 1:5
    for x = setdiff(1:m, medoids)
      trial = medoids;
      trial(slot) = x;
      better = better + (medoid_cost(E2, trial) < cost * (1 - 1e-12));
    end
  end
  if better > 0 || ~isequal(clusters, nearestMedoid') || clusters(1) ~= 1
    failures{end + 1} = sprintf('clusters: %d swaps lower the cost, or points not with their nearest medoid', better);
  end
  % A checkpoint folder keeps each round of searches apart (the landmarks'
  % two, the medoids' among all points); called again with it, the same
  % clusters come from the pieces kept.
  folder = tempname();
  removeFolder = onCleanup(@() confirmAndRemove(folder));
  first = rhoPathClusters(X, 4, 'Landmarks', 50, 'Seed', 7, 'Checkpoint', folder);
  second = rhoPathClusters(X, 4, 'Landmarks', 50, 'Seed', 7, 'Checkpoint', folder);
  rounds = sort({dir(folder).name});
  if ~isequal(first, truth) || ~isequal(second, truth) || ...
     ~isequal(rounds, {'.', '..', 'landmarks1', 'landmarks26', 'medoids'})
    failures{end + 1} = sprintf('clusters: a checkpoint folder not kept by rounds (%s), or not read back', ...
                                strjoin(rounds, ' '));
  end
  % Medoids among all points, not only the landmarks: on a line of 101
  % points the middle one has the least sum of squared distances, which
  % 10 landmarks hold only by chance; the same on two lines that no path
  % joins (pairs at Inf, summed apart), with 40 landmarks between them.
  line = [1:101; zeros(1, 101)];
  lines = [line, [1:101; 1000 * ones(1, 101)]];
  middle = zeros(1, 5);
  middles = zeros(5, 2);
  for seed = 1:5
    [~, middle(seed)] = rhoPathClusters(line, 1, 'K', 2, 'Rho', 0, 'Landmarks', 10, 'Seed', seed);
    [parts, medoids] = rhoPathClusters(lines, 2, 'K', 2, 'Rho', 0, 'Landmarks', 40, 'Seed', seed);
    middles(seed, :) = sort(medoids) .* isequal(parts, [ones(1, 101), 2 * ones(1, 101)]);
  end
  if ~isequal(middle, 51 * ones(1, 5)) || ~isequal(middles, repmat([51 152], 5, 1))
    failures{end + 1} = sprintf('clusters: medoids of a line %s, of two lines %s, not their middle points', ...
                                mat2str(middle), mat2str(middles));
  end
  % Many points twice: with every point a landmark the draws weighted by
  % distance run out of weight before the landmarks are all drawn; with
  % fewer, medoids sought among all points may meet copies.
  twice = [small, small(:, 1:40)];
  for landmarks = [size(twice, 2), 20]
    [clusters, medoids] = rhoPathClusters(twice, 4, 'Landmarks', landmarks, 'K', 6);
    if ~same_parts(clusters(1:40), clusters(end - 39:end)) || numel(unique(medoids)) ~= 4
      failures{end + 1} = sprintf('clusters, %d landmarks: duplicates of points in other clusters, or medoids repeated', ...
                                  landmarks); %#ok<AGROW>
    end
  end
  % c = 1 on one blob, c = n.
  blob = X(:, truth == 2);
  one = rhoPathClusters(blob, 1);
  [each, medoidsEach] = rhoPathClusters(small, m);
  if ~isequal(one, ones(1, size(blob, 2))) || ~isequal(sort(medoidsEach), 1:m) || ~isequal(each(medoidsEach), 1:m)
    failures{end + 1} = 'clusters: c = 1 or c = n wrong';
  end
end

function failures = cluster_errors()
  failures = {};
  X = rand(2, 20);
  cases = {
    @() rhoPathClusters(X), 'usage'
    @() rhoPathClusters(X, 0), 'c must be an integer from 1 to n = 20'
    @() rhoPathClusters(X, 21), 'c must be an integer from 1 to n = 20'
    @() rhoPathClusters(X, 2.5), 'c must be an integer from 1 to n = 20'
    @() rhoPathClusters([X, [NaN; 0]], 2), 'X must not hold NaN or Inf'
    @() rhoPathClusters(X, 3, 'Landmarks', 2), '''Landmarks'' must be an integer from c = 3 to n = 20'
    @() rhoPathClusters(X, 3, 'Seed', 0), '''Seed'' must be a whole number from 1 to 2^31 - 2'
    @() rhoPathClusters(X, 3, 'Colour', 0), 'the options are ''K'', ''Rho'', ''RhoScale'', ''Symmetric'', ''Landmarks'', ''Seed'''
    @() rhoPathClusters(X, 3, 'RhoScale', 'mean'), '''RhoScale'' must be'
  };
  for i = 1:size(cases, 1)
    message = message_of(cases{i, 1});
    if isempty(strfind(message, cases{i, 2}))
      failures{end + 1} = sprintf('rhoPathClusters error %d: "%s", expected "%s"', i, message, cases{i, 2}); %#ok<AGROW>
    end
  end
end

function confirmAndRemove(folder)
  if exist(folder, 'dir')
    confirm_recursive_rmdir(false);
    rmdir(folder, 's');
  end
end

% Each help text's example, run as written: its last line shows 1. The
% text is the one help shows, so a help block cut short loses its example.
function failures = help_examples()
  failures = {};
  for name = {'rhoPathLabels', 'rhoPathClusters', 'rhoPathDistances'}
    lines = strsplit(get_help_text(name{1}), sprintf('\n'));
    first = find(~cellfun(@isempty, regexp(lines, '^   Example')), 1);
    if isempty(first)
      failures{end + 1} = sprintf('help %s: no example', name{1}); %#ok<AGROW>
      continue;
    end
    last = first + find(cellfun(@(line) isempty(strtrim(line)), lines(first + 1:end)), 1) - 1;
    % The code is indented beyond the prose.
    code = lines(first + 1:last);
    code = strtrim(code(strncmp(code, '     ', 5)));
    shown = evalc('run_example(code)');
    if isempty(regexp(shown, 'ans = 1\s*$', 'once'))
      failures{end + 1} = sprintf('help %s: the example shows "%s"', name{1}, strtrim(shown)); %#ok<AGROW>
    end
  end
end

function run_example(code)
  for i = 1:numel(code)
    eval(code{i});
  end
end

function failures = fresh_process(distDir)
  failures = {};
  script = [tempname() '.m'];
  cleanup = onCleanup(@() delete(script));
  fid = fopen(script, 'w');
  fprintf(fid, ['addpath(''%s''); rand(''twister'', 1); randn(''state'', 1);\n' ...
                'X = [randn(3, 3000), 8 + randn(3, 3000)];\n' ...
                'given = NaN(1, 6000); given([1 2 3001 3002]) = [1 1 2 2];\n' ...
                'labels = rhoPathLabels(X, given, ''Progress'', true);\n' ...
                'clusters = rhoPathClusters(X, 2, ''Progress'', true);\n' ...
                'expected = [ones(1, 3000), 2 * ones(1, 3000)];\n' ...
                'printf(''same %%d\\n'', isequal(labels, expected) && isequal(clusters, expected));\n'], ...
          distDir);
  fclose(fid);
  home = tempname();
  mkdir(home);
  removeHome = onCleanup(@() confirmAndRemove(home));
  [code, text] = system(sprintf('HOME=%s octave-cli --no-history --no-init-file --quiet %s 2>&1', ...
                                home, script));
  lines = strsplit(strtrim(text), "\n");
  if code ~= 0 || ~strcmp(lines{end}, 'same 1')
    failures{end + 1} = sprintf('fresh octave-cli: exit %d, output "%s"', code, text);
  end
end
