function run_neighbours(moduleDir, queries, oneThreadQueries, wholeTestSet)
%RUN_NEIGHBOURS  The real-data section of make bench: exact nearest neighbours
%   under the distortion distance on Fashion-MNIST (Debian's
%   dataset-fashion-mnist), features by distortionFeatures.
%   run_neighbours(moduleDir) measures, for the first 1,000 test images
%   against all 60,000 training images at r = 1 and 2, k = 1 and 10:
%   the full matrix on one thread (brevane5 on a slice of the training set,
%   scaled), the search on one thread (the pairs whose exact distance it
%   started), then on all threads; the threads' scaling at r = 1, k = 1
%   (on 2 x oneThreadQueries queries);
%   and the whole test set (10,000 x 60,000, r = 1, k = 1) through
%   distortionNeighbours on all threads: wall time, peak resident size
%   against the features, and the 1-NN error next to the Euclidean one.
%   Every case's neighbours are checked against brevane5 and a sort on a
%   sample of queries first. run_neighbours(moduleDir, queries,
%   oneThreadQueries, wholeTestSet) runs a smaller job: the one-thread
%   search on the first oneThreadQueries queries (none of the cases with
%   0), and the whole test set only when wholeTestSet is true.

  if nargin < 2
    queries = 1000;
  end
  if nargin < 3
    oneThreadQueries = queries;
  end
  if nargin < 4
    wholeTestSet = true;
  end
  addpath(moduleDir);
  here = fileparts(mfilename('fullpath'));
  addpath(fullfile(here, '..', 'matlab'), '-end');
  data = '/usr/share/datasets/fashion-mnist';
  threads = mexdist_engine('cores');
  fprintf('Fashion-MNIST, %d threads available; load: %s\n', threads, loadAverage());

  started = tic;
  [train, trainLabels] = readImages(data, 'train');
  [test, testLabels] = readImages(data, 't10k');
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

  if wholeTestSet
    clear planes featQueries;
    resetPeak();
    before = residentBytes();
    t0 = tic;
    [nearest, ~] = distortionNeighbours(featTest, featTrain, nTest, nTrain, 28, 28, 1, 1, ...
                                        'Progress', false);
    seconds = toc(t0);
    features = (numel(featTrain) + numel(featTest)) * 8;
    fprintf(['\nwhole test set, %d x %d, r 1, k 1, %d threads: %.1f s; peak resident %.2f GB ' ...
             '(%.3f x the features, %.2f GB; %.2f GB before the job); load: %s\n'], nTest, nTrain, ...
            threads, seconds, peakBytes() / 2^30, peakBytes() / features, features / 2^30, ...
            before / 2^30, loadAverage());
    euclidean = euclideanNearest(test, train, threads);
    fprintf('1-NN test error: distortion distance (r 1) %.2f %%, Euclidean %.2f %%\n', ...
            100 * mean(trainLabels(nearest) ~= testLabels), ...
            100 * mean(trainLabels(euclidean) ~= testLabels));
  end
end

% Images of one file as rows-by-cols-by-count doubles in [0, 1], and labels.
function [images, labels] = readImages(folder, part)
  images = readIdx(fullfile(folder, [part '-images-idx3-ubyte.gz']), 3);
  images = permute(images, [2 1 3]) / 255; % stored row by row
  labels = readIdx(fullfile(folder, [part '-labels-idx1-ubyte.gz']), 1);
end

function values = readIdx(file, dims)
  folder = tempname();
  mkdir(folder);
  cleanup = onCleanup(@() rmdir(folder, 's'));
  unpacked = gunzip(file, folder);
  fid = fopen(unpacked{1}, 'r', 'ieee-be');
  fread(fid, 1, 'int32');
  shape = fread(fid, dims, 'int32')';
  values = fread(fid, prod(shape), 'uint8=>double');
  fclose(fid);
  if dims == 3
    values = reshape(values, shape(3), shape(2), shape(1));
  end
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

% The Euclidean 1-NN through the same search: each image as 44 pixels of
% 18 values (padded with zeros), at radius 0 the distance is the squared
% Euclidean distance of the images.
function nearest = euclideanNearest(test, train, threads)
  featTest = asFeatures(test);
  featTrain = asFeatures(train);
  found = mexdist_engine('neighbours', featTest, featTrain, size(test, 3), size(train, 3), ...
                         44, 1, 0, 1, 1, size(test, 3), threads);
  nearest = found(1, :)';
end

function feat = asFeatures(images)
  values = reshape(images, [], size(images, 3));
  values(end + 1:44 * 18, :) = 0;
  feat = permute(reshape(values, 18, 44, []), [2 3 1]);
end

function text = loadAverage()
  text = strtrim(fileread('/proc/loadavg'));
end

function resetPeak()
  fid = fopen('/proc/self/clear_refs', 'w');
  if fid >= 0
    fprintf(fid, '5');
    fclose(fid);
  end
end

function bytes = statusBytes(field)
  status = fileread('/proc/self/status');
  token = regexp(status, [field ':\s*(\d+) kB'], 'tokens', 'once');
  bytes = str2double(token{1}) * 1024;
end

function bytes = peakBytes()
  bytes = statusBytes('VmHWM');
end

function bytes = residentBytes()
  bytes = statusBytes('VmRSS');
end
