function run_rho_tools(moduleDir, bigN, draws)
%RUN_RHO_TOOLS  rhoPathLabels and rhoPathClusters on real data, and at scale.
%   run_rho_tools(moduleDir) prints two tables (bench/README.md):
%   1. scikit-learn's digits, iris, wine and breast cancer (rho_dataset):
%      the adjusted Rand index of rhoPathClusters (c = the classes, Seeds
%      1 to DRAWS) and the accuracy on the unlabelled points of
%      rhoPathLabels from 3 labelled points per class (DRAWS fixed draws),
%      each at its defaults and beside the same function on Euclidean
%      distances (rho = 0 on the graph of all n - 1 neighbours, where the
%      shortest path is the straight edge); then both by rho (1, 3, 10,
%      30 on the median scale), and on the digits with every point a
%      landmark (k-medoids on the whole matrix);
%   2. BIGN points (10^6) in 3-D, ten Gaussian blobs: time and peak
%      resident size of rhoPathLabels (3 labelled points a blob) and of
%      rhoPathClusters (10 clusters, its 300 landmarks) next to one
%      rhoPathDistances call with as many sources on the same graph, each
%      job in a fresh octave-cli; the processor seconds of all its threads
%      show the job's own cost apart from the other jobs of a shared
%      machine.
%   run_rho_tools(moduleDir, bigN, draws) sets the size (0 leaves the
%   second table out) and the draws (10 by default).
  if nargin < 2
    bigN = 1e6;
  end
  if nargin < 3
    draws = 10;
  end
  addpath(moduleDir);
  here = fileparts(mfilename('fullpath'));
  addpath(here);
  warning('off', 'rhoPathLabels:unreachable');
  warning('off', 'rhoPathClusters:unreachable');
  [~, load] = system('uptime');
  fprintf('rho-path labels and clusters, %s', load);
  realData(draws);
  byRho(draws);
  if bigN > 0
    atScale(moduleDir, here, bigN);
  end
  [~, load] = system('uptime');
  fprintf('done, %s', load);
end

function realData(draws)
  fprintf(['\n| data | n | d | classes | clusters ARI, rho-path (mean, min-max) | Euclidean | ' ...
           'labels from 3 a class, rho-path | Euclidean |\n|---|---:|---:|---:|---|---|---:|---:|\n']);
  for name = {'digits', 'iris', 'wine', 'breast_cancer'}
    [X, classes] = rho_dataset(name{1});
    n = size(X, 2);
    c = max(classes);
    euclidean = {'K', n - 1, 'Rho', 0};
    ari = zeros(2, draws);
    accuracy = zeros(2, draws);
    for draw = 1:draws
      ari(1, draw) = adjusted_rand_index(rhoPathClusters(X, c, 'Seed', draw), classes);
      ari(2, draw) = adjusted_rand_index(rhoPathClusters(X, c, 'Seed', draw, euclidean{:}), classes);
      given = threePerClass(classes, draw);
      open = isnan(given);
      labels = rhoPathLabels(X, given);
      accuracy(1, draw) = mean(labels(open) == classes(open));
      labels = rhoPathLabels(X, given, euclidean{:});
      accuracy(2, draw) = mean(labels(open) == classes(open));
    end
    fprintf('| %s | %d | %d | %d | %.3f (%.3f-%.3f) | %.3f (%.3f-%.3f) | %.1f %% | %.1f %% |\n', ...
            strrep(name{1}, '_', ' '), n, size(X, 1), c, mean(ari(1, :)), min(ari(1, :)), ...
            max(ari(1, :)), mean(ari(2, :)), min(ari(2, :)), max(ari(2, :)), ...
            100 * mean(accuracy(1, :)), 100 * mean(accuracy(2, :)));
  end
end

function byRho(draws)
  rhos = [1 3 10 30];
  fprintf(['\n| data | clusters ARI (mean of %d seeds) at rho = 1, 3, 10, 30 | labels at rho = 1, 3, ' ...
           '10, 30 |\n|---|---|---|\n'], draws);
  for name = {'digits', 'iris', 'wine', 'breast_cancer'}
    [X, classes] = rho_dataset(name{1});
    ari = zeros(numel(rhos), draws);
    accuracy = zeros(numel(rhos), draws);
    for r = 1:numel(rhos)
      for draw = 1:draws
        clusters = rhoPathClusters(X, max(classes), 'Seed', draw, 'Rho', rhos(r));
        ari(r, draw) = adjusted_rand_index(clusters, classes);
        given = threePerClass(classes, draw);
        labels = rhoPathLabels(X, given, 'Rho', rhos(r));
        accuracy(r, draw) = mean(labels(isnan(given)) == classes(isnan(given)));
      end
    end
    fprintf('| %s | %s | %s |\n', strrep(name{1}, '_', ' '), sprintf('%.3f ', mean(ari, 2)), ...
            sprintf('%.1f %% ', 100 * mean(accuracy, 2)));
  end
  % Every point a landmark: k-medoids on the whole matrix, one result for
  % every seed.
  [X, classes] = rho_dataset('digits');
  whole = zeros(1, numel(rhos));
  for r = 1:numel(rhos)
    clusters = rhoPathClusters(X, 10, 'Rho', rhos(r), 'Landmarks', size(X, 2));
    whole(r) = adjusted_rand_index(clusters, classes);
  end
  fprintf('\ndigits, every point a landmark: clusters ARI at rho = 1, 3, 10, 30: %s\n', ...
          sprintf('%.3f ', whole));
end

% Three points of each class labelled, the others NaN: draw DRAW of a fixed
% sequence (the minimal standard generator, as on every host).
function given = threePerClass(classes, draw)
  given = NaN(size(classes));
  state = 1000 + draw;
  for k = 1:max(classes)
    members = find(classes == k);
    picked = [];
    while numel(picked) < 3
      state = mod(16807 * state, 2147483647);
      pick = members(min(numel(members), floor(state / 2147483647 * numel(members)) + 1));
      picked = unique([picked, pick]);
    end
    given(picked) = k;
  end
end

% Each job in a fresh octave-cli: the points (and, for rhoPathDistances,
% the graph) made first, then the peak resident size reset and the job
% timed; the peak is what the resident size grew by during the job.
function atScale(moduleDir, here, n)
  make = sprintf(['rand(''twister'', 5); randn(''state'', 5); centres = 12 * rand(3, 10); ' ...
                  'blob = repmat(1:10, 1, %d); X = centres(:, blob) + randn(3, %d); ' ...
                  'given = NaN(1, %d); given(1:30) = blob(1:30);'], n / 10, n, n);
  graph = '[D2, NN] = knnGraph(X, 10, ''Symmetric'', true); scale = median(sqrt(D2(isfinite(D2))));';
  jobs = {
    'knnGraph(X, 10, ''Symmetric'', true)', '', graph
    'rhoPathDistances, 30 sources', graph, 'E2 = rhoPathDistances(D2, NN, 1:30, 3 / scale);'
    'rhoPathLabels, 30 labelled points', '', 'labels = rhoPathLabels(X, given);'
    'rhoPathDistances, 300 sources', graph, 'E2 = rhoPathDistances(D2, NN, 1:300, 3 / scale);'
    'rhoPathClusters, 10 clusters, 300 landmarks', '', ...
        'clusters = rhoPathClusters(X, 10); ari = adjusted_rand_index(clusters, blob); printf(''ARI %.3f\n'', ari);'
  };
  fprintf(['\n%d points in 3-D (10 Gaussian blobs), k = 10, rho = 3 in median units, all threads\n\n' ...
           '| job | seconds | processor seconds | peak above the inputs |\n|---|---:|---:|---:|\n'], n);
  for i = 1:size(jobs, 1)
    lines = {'1;', sprintf('addpath(''%s''); addpath(''%s'');', moduleDir, here), ...
             'function kb = residentKb(field)', ...
             '  text = fileread(''/proc/self/status'');', ...
             '  kb = sscanf(regexp(text, [field '':\s*\d+''], ''match'', ''once'')(numel(field) + 2:end), ''%d'');', ...
             'end', make, jobs{i, 2}, ...
             'fid = fopen(''/proc/self/clear_refs'', ''w''); fprintf(fid, ''5''); fclose(fid);', ...
             'base = residentKb(''VmRSS''); clock = tic; processor = cputime();', jobs{i, 3}, ...
             ['printf(''seconds %.2f processor %.1f peak %.0f\n'', toc(clock), cputime() - processor, ' ...
              '(residentKb(''VmHWM'') - base) / 1024);']};
    script = [tempname() '.m'];
    fid = fopen(script, 'w');
    fprintf(fid, '%s\n', lines{:});
    fclose(fid);
    [status, text] = system(sprintf('octave-cli --no-history --no-init-file --quiet %s 2>&1', script));
    delete(script);
    figures = regexp(text, 'seconds ([\d.]+) processor ([\d.]+) peak (\d+)', 'tokens', 'once');
    extra = regexp(text, 'ARI [\d.]+', 'match', 'once');
    if status ~= 0 || isempty(figures)
      fprintf('| %s | failed: %s | | |\n', jobs{i, 1}, strtrim(text));
      continue;
    end
    fprintf('| %s | %s | %s | %s MB %s|\n', jobs{i, 1}, figures{:}, extra);
  end
end
