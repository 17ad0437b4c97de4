function run_neighbours(moduleDir, queries, oneThreadQueries)
%RUN_NEIGHBOURS  The real-data section of make bench: exact nearest neighbours
%   under the distortion distance on Fashion-MNIST (Debian's
%   dataset-fashion-mnist), features by distortionFeatures.
%   run_neighbours(moduleDir) measures, for the first 1,000 test images
%   against all 60,000 training images at r = 1 and 2, k = 1 and 10:
%   the full matrix on one thread (brevane5 on a slice of the training set,
%   scaled), the search on one thread (the pairs whose exact distance it
%   started), then on all threads; the threads' scaling at r = 1, k = 1
%   (on 2 x oneThreadQueries queries). Every case's neighbours are checked
%   against brevane5 and a sort on a sample of queries first.
%   run_neighbours(moduleDir, queries, oneThreadQueries) runs a smaller
%   job: the one-thread search on the first oneThreadQueries queries (none
%   of the cases with 0). The whole test set: RUN_FASHION_MNIST.

  if nargin < 2
    queries = 1000;
  end
  if nargin < 3
    oneThreadQueries = queries;
  end
  addpath(moduleDir);
  here = fileparts(mfilename('fullpath'));
  addpath(fullfile(here, '..', 'matlab'), '-end');
  data = '/usr/share/datasets/fashion-mnist';
  threads = mexdist_engine('cores');
  fprintf('Fashion-MNIST, %d threads available; load: %s\n', threads, loadAverage());

  started = tic;
  train = readImages(data, 'train');
  test = readImages(data, 't10k');
  featTrain = distortionFeatures(train);
  featTest = distortionFeatures(test);
  nTrain = size(train, 3);
  nTest = size(test, 3);
  fprintf('features of %d + %d images: %.1f s, %.2f GB\n', nTrain, nTest, toc(started), ...
          (numel(featTrain) + numel(featTest)) * 8 / 2^30);

  % The first queries' features, for the full matrix and the checks.
  planes = reshape(featTest, 28 * 28, nTest, 18);
  featQueries = planes(:, 1:queries, :);
  sample = 1:max(1, floor(queries / 20)):queries;
  radii = [1 2];
  if oneThreadQueries == 0
    radii = [];
  else
    fprintf('\n%-10s %12s %12s %14s %10s %10s %12s %10s\n', 'case', 'full 1 thr', 'search 1 thr', ...
            'exact started', 'of pairs', 'x faster', sprintf('%d threads', threads), 'x 1 thr');
  end
  for radius = radii
    fullSeconds = fullMatrixSeconds(featQueries, featTrain, queries, nTrain, radius);
    for k = [1 10]
      checkSample(featTest, featTrain, nTest, nTrain, sample, radius, k, threads);
      search = @(last, t) mexdist_engine('neighbours', featTest, featTrain, nTest, nTrain, 28, 28, ...
                                         radius, k, 1, last, t);
      t0 = tic;
      [~, ~, counts] = search(oneThreadQueries, 1);
      one = toc(t0) * queries / oneThreadQueries;
      t0 = tic;
      search(queries, threads);
      all = toc(t0);
      fprintf('r %d, k %-3d %11.1fs %11.1fs %14d %9.2f%% %9.1fx %11.2fs %9.1fx\n', radius, k, ...
              fullSeconds, one, counts(2), 100 * counts(2) / (oneThreadQueries * nTrain), ...
              fullSeconds / one, all, one / all);
    end
  end

  scaling = min(queries, max(200, 2 * oneThreadQueries));
  fprintf('\nthreads at r 1, k 1 (%d queries)\n', scaling);
  % Wall time, and the process's processor time: on a shared machine the
  % wall time also shows the other jobs, the processor time only this one.
  base = [];
  for t = unique([1 2 4 8 threads])
    t0 = tic;
    c0 = cputime();
    mexdist_engine('neighbours', featTest, featTrain, nTest, nTrain, 28, 28, 1, 1, 1, scaling, t);
    seconds = toc(t0);
    cpu = cputime() - c0;
    if isempty(base)
      base = [seconds, cpu];
    end
    fprintf(['  %2d threads: %7.2f s, %5.2f x one thread (%.2f P); processor %7.2f s, ' ...
             '%.2f of one thread''s, %.1f cores busy\n'], t, seconds, base(1) / seconds, ...
            base(1) / seconds / t, cpu, base(2) / cpu, cpu / seconds);
  end
  fprintf('load: %s\n', loadAverage());

end

% Images of one file as rows-by-cols-by-count doubles in [0, 1].
function images = readImages(folder, part)
  images = double(readIdx(fullfile(folder, [part '-images-idx3-ubyte.gz']))) / 255;
end

% One thread's full matrix, queries by all training images, from a slice.
function seconds = fullMatrixSeconds(featQueries, featTrain, queries, nTrain, radius)
  slice = 200;
  planes = reshape(featTrain, 28 * 28, nTrain, 18);
  featSlice = planes(:, 1:slice, :);
  t0 = tic;
  brevane5(featQueries, featSlice, queries, slice, 28, 28, radius);
  seconds = toc(t0) * nTrain / slice;
end

% The search on sample queries against brevane5's rows and a stable sort.
function checkSample(featTest, featTrain, nTest, nTrain, sample, radius, k, threads)
  planes = reshape(featTest, 28 * 28, nTest, 18);
  featSample = planes(:, sample, :);
  dist = mexdist_engine('distortion', featSample, featTrain, numel(sample), nTrain, 28, 28, ...
                        radius, 1, nTrain, threads);
  [sorted, order] = sort(dist, 2);
  found = mexdist_engine('neighbours', featSample, featTrain, numel(sample), nTrain, 28, 28, ...
                         radius, k, 1, numel(sample), threads);
  if ~isequal(found(1:k, :), order(:, 1:k)') || ~isequal(found(k + 1:end, :), sorted(:, 1:k)')
    error('run_neighbours: r %d, k %d: the neighbours differ from brevane5 and sort', radius, k);
  end
  fprintf('r %d, k %d: %d sample queries identical to brevane5 and sort\n', radius, k, numel(sample));
end

function text = loadAverage()
  text = strtrim(fileread('/proc/loadavg'));
end
