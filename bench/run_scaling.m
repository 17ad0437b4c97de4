function run_scaling(distDir, imagesB)
% RUN_SCALING  The scaling table of the big-job drivers, measured in one run:
% one whole module call, the driver in this session ('Workers' 1: its own
% overhead) and over 2, 4 and 8 local worker processes (no more than the
% cores), for two jobs:
%   - distortion: 2000 images of 16 x 16 pixels against IMAGES_B of them
%     (default 400; the full 2000 x 2000 takes over four minutes per run on
%     one core), radius 2, each run once;
%   - rho-path: 64 sources on the 10-nearest-neighbour graph of 200,000
%     random points in 3-D, rho = 2, the best of three runs (a few seconds
%     each).
% Every result is checked bit for bit against the whole call.
  if nargin < 2
    imagesB = 400;
  end
  addpath(distDir);
  pkg('load', 'parallel');
  rand('twister', 1);
  feat = distortionFeatures(rand(16, 16, 2000));
  [D2, NN] = knnGraph(rand(3, 200000), 10);
  subset = round(linspace(1, 200000, 64));
  % name, runs, the whole call, the driver
  jobs = {
    sprintf('distortion 2000 x %d, 16 x 16, r = 2', imagesB), 1, ...
        @() brevane5(feat, feat, 2000, imagesB, 16, 16, 2), ...
        @(varargin) distortionDistances(feat, feat, 2000, imagesB, 16, 16, 2, 'Progress', false, varargin{:})
    'rho-path 64 sources, knn graph n = 200000, k = 10', 3, @() firstOf(D2, NN, subset), ...
        @(varargin) rhoPathDistances(D2, NN, subset, 2, 'Progress', false, varargin{:})
  };
  workers = [1 2 4 8];
  workers = workers(workers <= nproc());
  [~, load] = system('uptime');
  fprintf('\nScaling of the drivers (%d cores; uptime: %s)\n', nproc(), strtrim(load));
  fprintf('%-52s %-22s %9s %9s\n', 'job', 'run', 'seconds', 'speed-up');
  for i = 1:size(jobs, 1)
    runs = jobs{i, 2};
    [whole, base] = timed(jobs{i, 3}, runs);
    fprintf('%-52s %-22s %9.2f %9s\n', jobs{i, 1}, 'one module call', base, '1.00');
    for w = workers
      [got, seconds] = timed(@() jobs{i, 4}('Workers', w), runs);
      if w == 1
        run = 'driver, this session';
        extra = sprintf('  (overhead %+.1f %%)', 100 * (seconds / base - 1));
      else
        run = sprintf('driver, %d workers', w);
        extra = sprintf('  (%.2f x P)', base / seconds / w);
      end
      same = isequal(typecast(got(:), 'uint64'), typecast(whole(:), 'uint64'));
      if ~same
        extra = [extra '  DIFFERS from the whole call'];
      end
      fprintf('%-52s %-22s %9.2f %9.2f%s\n', '', run, seconds, base / seconds, extra);
    end
  end
  [~, load] = system('uptime');
  fprintf('uptime afterwards: %s\n', strtrim(load));
end

% The result of the call and its best time over RUNS runs.
function [result, best] = timed(call, runs)
  best = Inf;
  for r = 1:runs
    clock = tic;
    result = call();
    best = min(best, toc(clock));
  end
end

function E2 = firstOf(D2, NN, subset)
  [E2, ~] = tamsellConn(D2, NN, subset, 2);
end
