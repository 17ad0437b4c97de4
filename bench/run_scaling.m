function run_scaling(distDir, triad, only)
% RUN_SCALING  The scaling table of the big-job drivers on the threaded
% engine, measured in one run: one whole call of the single-threaded module,
% then at 1, 2, 4, 8 and all threads (no more than the cores this process
% may run on) the engine's call of the whole range and the driver, for
% three jobs:
%   - distortion: 2000 x 2000 images of 16 x 16 pixels, radius 2;
%   - rho-path: 64 sources on the 10-nearest-neighbour graph of 10^6
%     random points in 3-D, rho = 2 (bound by memory: the machine's
%     streaming bandwidth, from the triad program TRIAD, is shown beside it);
%   - the same on 2*10^5 points: many short columns;
%   - neighbours: the 10 nearest of 20,000 Fashion-MNIST training images
%     (Debian's dataset-fashion-mnist, uint8, images form) to each of the
%     first 400 test images, r = 1; no module computes it in one call, so
%     the engine's whole range on one thread stands in for it.
% Each run once; every result checked bit for bit against the whole call.
% Then each driver's peak resident size at all threads in a fresh process,
% against its inputs and result. ONLY, if given, is a cell of the jobs'
% first words to run ('distortion', 'rho-path', 'neighbours').
  addpath(distDir);
  if nargin < 3
    only = {'distortion', 'rho-path', 'neighbours'};
  end
  cores = mexdist_engine('cores');
  threads = unique(min([1 2 4 8 cores], cores));
  % Each job's data only where it runs (the same random draws either way).
  wants = @(job) any(strncmp(job, only, 8));
  rand('twister', 1);
  feat = rand(16, 16, 2000);
  if wants('distortion')
    feat = distortionFeatures(feat);
  end
  [D2, NN, D2s, NNs, train, test] = deal([]);
  graphFile = [tempname() '.mat'];
  if wants('rho-path')
    [D2, NN] = knnGraph(rand(3, 1e6), 10);
    save('-binary', graphFile, 'D2', 'NN');
    removeGraph = onCleanup(@() delete(graphFile));
    [D2s, NNs] = knnGraph(rand(3, 2e5), 10);
  end
  subset = round(linspace(1, 1e6, 64));
  small = round(linspace(1, 2e5, 64));
  if wants('neighbours')
    fashion = '/usr/share/datasets/fashion-mnist';
    train = readIdx(fullfile(fashion, 'train-images-idx3-ubyte.gz'));
    train = train(:, :, 1:20000);
    test = readIdx(fullfile(fashion, 't10k-images-idx3-ubyte.gz'));
    test = test(:, :, 1:400);
  end
  nearest = @(t) mexdist_engine('imageneighbours', test, train, 400, 20000, 28, 28, 1, 10, 1, 400, t);
  % name, the whole call, the engine's whole range, the driver, the name of
  % the whole call
  jobs = {
    'distortion 2000 x 2000, 16 x 16, r = 2', @() brevane5(feat, feat, 2000, 2000, 16, 16, 2), ...
        @(t) mexdist_engine('distortion', feat, feat, 2000, 2000, 16, 16, 2, 1, 2000, t), ...
        @(t) distortionDistances(feat, feat, 2000, 2000, 16, 16, 2, 'Progress', false, 'Threads', t), ...
        'one module call'
    'rho-path 64 sources, knn n = 10^6, k = 10', @() firstOf(D2, NN, subset), ...
        @(t) mexdist_engine('rhopath', D2, NN, subset, 2, 1, 64, t), ...
        @(t) rhoPathDistances(D2, NN, subset, 2, 'Progress', false, 'Threads', t), 'one module call'
    'rho-path 64 sources, knn n = 2*10^5, k = 10', @() firstOf(D2s, NNs, small), ...
        @(t) mexdist_engine('rhopath', D2s, NNs, small, 2, 1, 64, t), ...
        @(t) rhoPathDistances(D2s, NNs, small, 2, 'Progress', false, 'Threads', t), 'one module call'
    'neighbours 400 x 20000, Fashion, r 1, k 10', @() nearest(1), nearest, ...
        @(t) neighboursOf(test, train, 1, 10, 'Progress', false, 'Threads', t), 'engine, 1 thread, alone'
  };
  [~, load] = system('uptime');
  fprintf('\nScaling of the drivers on the threaded engine (%d cores; uptime: %s)\n', cores, strtrim(load));
  fprintf('%-44s %-22s %9s %9s\n', 'job', 'run', 'seconds', 'speed-up');
  for i = 1:size(jobs, 1)
    if ~wants(jobs{i, 1})
      continue;
    end
    clock = tic;
    whole = jobs{i, 2}();
    base = toc(clock);
    fprintf('%-44s %-22s %9.2f %9s\n', jobs{i, 1}, jobs{i, 5}, base, '1.00');
    for t = threads
      clock = tic;
      got = jobs{i, 3}(t);
      engine = toc(clock);
      extra = sprintf('  (%.2f x P)', base / engine / t);
      if ~isequal(typecast(got(:), 'uint64'), typecast(whole(:), 'uint64'))
        extra = [extra '  DIFFERS from the whole call'];
      end
      clear got;
      fprintf('%-44s %-22s %9.2f %9.2f%s\n', '', sprintf('engine, %d threads', t), engine, ...
              base / engine, extra);
      clock = tic;
      got = jobs{i, 4}(t);
      seconds = toc(clock);
      if t == 1
        extra = sprintf('  (%+.1f %% against the call)', 100 * (seconds / base - 1));
      else
        extra = sprintf('  (%.2f x P)', base / seconds / t);
      end
      extra = [extra sprintf(', %.2f x the engine', engine / seconds)];
      if ~isequal(typecast(got(:), 'uint64'), typecast(whole(:), 'uint64'))
        extra = [extra '  DIFFERS from the whole call'];
      end
      fprintf('%-44s %-22s %9.2f %9.2f%s\n', '', sprintf('driver, %d threads', t), seconds, ...
              base / seconds, extra);
      clear got;
    end
    clear whole;
  end
  [~, text] = system(sprintf('%s %s', triad, sprintf('%d ', threads)));
  bandwidth = sscanf(text, '%d %f', [2, Inf]);
  fprintf('streaming bandwidth (triad): %s\n', ...
          strjoin(arrayfun(@(k) sprintf('%.1f GB/s at %d threads', bandwidth(2, k), bandwidth(1, k)), ...
                           1:columns(bandwidth), 'UniformOutput', false), ', '));
  peaks = {
    'distortion', sprintf(['rand(''twister'', 1); feat = distortionFeatures(rand(16, 16, 2000)); ' ...
                           'inputs = numel(feat) * 8; result = 2000 * 2000 * 8; %s ' ...
                           'dist = distortionDistances(feat, feat, 2000, 2000, 16, 16, 2, ''Threads'', %d);'], ...
                          '%s', cores)
    'rho-path', sprintf(['load(''%s''); inputs = numel(D2) * 8 + numel(NN) * 4; result = 1e6 * 64 * 8; %s ' ...
                         'E2 = rhoPathDistances(D2, NN, round(linspace(1, 1e6, 64)), 2, ''Threads'', %d);'], ...
                        graphFile, '%s', cores)
  };
  reset = ['fid = fopen(''/proc/self/clear_refs'', ''w''); fprintf(fid, ''5''); fclose(fid); ' ...
           'base = kb(''VmRSS'');'];
  for i = 1:size(peaks, 1)
    if ~wants(peaks{i, 1})
      continue;
    end
    script = [tempname() '.m'];
    fid = fopen(script, 'w');
    fprintf(fid, ['1;\naddpath(''%s'');\nfunction v = kb(field)\n  t = fileread(''/proc/self/status'');\n' ...
                  '  v = sscanf(regexp(t, [field '':\\s*\\d+''], ''match'', ''once'')(numel(field) + 2:end), ''%%d'');\nend\n'], distDir);
    fprintf(fid, [peaks{i, 2} '\n'], reset);
    fprintf(fid, ['peak = (kb(''VmHWM'') - base) * 1024 + inputs;\n' ...
                  'printf(''%%.0f MB peak, inputs + result %%.0f MB: %%.3f x\\n'', peak / 2^20, ' ...
                  '(inputs + result) / 2^20, peak / (inputs + result));\n']);
    fclose(fid);
    [~, text] = system(sprintf('octave-cli --no-history --no-init-file --quiet %s 2>&1', script));
    delete(script);
    lines = strsplit(strtrim(text), sprintf('\n'));
    fprintf('peak resident size, %s at %d threads, fresh process: %s\n', peaks{i, 1}, cores, lines{end});
  end
  [~, load] = system('uptime');
  fprintf('uptime afterwards: %s\n', strtrim(load));
end

% distortionNeighbours' result as the engine's pieces hold it: idx above dist.
function found = neighboursOf(varargin)
  [idx, dist] = distortionNeighbours(varargin{:});
  found = [idx; dist];
end

function E2 = firstOf(D2, NN, subset)
  [E2, ~] = tamsellConn(D2, NN, subset, 2);
end
