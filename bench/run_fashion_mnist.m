function run_fashion_mnist(moduleDir, queries)
%RUN_FASHION_MNIST  The whole Fashion-MNIST test set in make bench: the image
%   form of distortionNeighbours against its feature form, in one process.
%   run_fashion_mnist(moduleDir) finds for each of the 10,000 test images
%   its nearest of the 60,000 training images (radius 1, k = 1, all
%   threads), first from the images as readIdx gives them (uint8), then
%   from their features (distortionFeatures), and prints for each the wall
%   time (the feature form with and without making its features) and the
%   peak resident size of the process: for the image form the whole
%   process's from its start, as it runs first; for the feature form from
%   the moment it starts. The two must give the same idx and dist, and a
%   sample of queries those of brevane5's rows and a stable sort. Then the
%   test errors: distortionClassify with K = 3, the 1-NN vote, and the
%   Euclidean 1-NN. run_fashion_mnist(moduleDir, queries) runs the first
%   QUERIES test images only. Needs some 9 GB for the feature form.

  if nargin < 2
    queries = 10000;
  end
  addpath(moduleDir);
  here = fileparts(mfilename('fullpath'));
  addpath(fullfile(here, '..', 'matlab'), '-end');
  data = '/usr/share/datasets/fashion-mnist';
  threads = mexdist_engine('cores');
  fprintf('\nFashion-MNIST, whole test set: image form against feature form, %d threads\n', threads);
  fprintf('machine: %s; load at start: %s\n', cpuName(), loadAverage());

  train = readIdx(fullfile(data, 'train-images-idx3-ubyte.gz'));
  trainLabels = readIdx(fullfile(data, 'train-labels-idx1-ubyte.gz'));
  test = readIdx(fullfile(data, 't10k-images-idx3-ubyte.gz'));
  testLabels = readIdx(fullfile(data, 't10k-labels-idx1-ubyte.gz'));
  test = test(:, :, 1:queries);
  testLabels = testLabels(1:queries);
  [nTrain, nTest] = deal(size(train, 3), size(test, 3));

  % The image form first, so that the process's peak is its own.
  t0 = tic;
  [idxImages, distImages] = distortionNeighbours(test, train, 1, 1, 'Progress', false);
  imageSeconds = toc(t0);
  imagePeak = statusBytes('VmHWM');
  fprintf('image form,   %d x %d, r 1, k 1: %7.1f s; peak resident %.2f GB (whole process); load %s\n', ...
          nTest, nTrain, imageSeconds, imagePeak / 2^30, loadAverage());

  t0 = tic;
  labels = distortionClassify(train, trainLabels, test, 'K', 3, 'Progress', false);
  classifySeconds = toc(t0);
  fprintf('distortionClassify, K 3:        %7.1f s; load %s\n', classifySeconds, loadAverage());

  % The feature form, its peak counted from here.
  resetPeak();
  t0 = tic;
  featTrain = distortionFeatures(train);
  featTest = distortionFeatures(test);
  featureSeconds = toc(t0);
  t0 = tic;
  [idxFeatures, distFeatures] = distortionNeighbours(featTest, featTrain, 1, 1, 'Progress', false);
  searchSeconds = toc(t0);
  featurePeak = statusBytes('VmHWM');
  fprintf(['feature form, %d x %d, r 1, k 1: %7.1f s with its features (%.1f s making them, ' ...
           '%.1f s the search); peak resident %.2f GB (from its start); load %s\n'], nTest, nTrain, ...
          featureSeconds + searchSeconds, featureSeconds, searchSeconds, featurePeak / 2^30, loadAverage());

  same = isequal(idxImages, idxFeatures) && isequal(distImages, distFeatures);
  sample = round(linspace(1, nTest, 20));
  planes = reshape(featTest, 28 * 28, nTest, 18);
  dist = mexdist_engine('distortion', planes(:, sample, :), featTrain, numel(sample), nTrain, 28, 28, ...
                        1, 1, nTrain, threads);
  clear planes featTrain featTest;
  [sorted, order] = sort(dist, 2);
  sampleSame = isequal(idxImages(sample), order(:, 1)') && isequal(distImages(sample), sorted(:, 1)');
  fprintf('same idx and dist in both forms: %d; %d sample queries the same as brevane5 and sort: %d\n', ...
          same, numel(sample), sampleSame);
  fprintf('image form against the feature form: %.2f x its wall time with features, %.2f x without; ', ...
          imageSeconds / (featureSeconds + searchSeconds), imageSeconds / searchSeconds);
  fprintf('%.3f x its peak\n', imagePeak / featurePeak);

  euclidean = euclideanNearest(test, train);
  fprintf(['test error: distortionClassify K 3 %.2f %%, distortion 1-NN %.2f %%, ' ...
           'Euclidean 1-NN %.2f %%\n'], 100 * mean(labels ~= testLabels), ...
          100 * mean(trainLabels(idxImages) ~= testLabels), ...
          100 * mean(trainLabels(euclidean) ~= testLabels));
  fprintf('load at the end: %s\n', loadAverage());
end

% The Euclidean nearest neighbour of the pixels, by the same exact search:
% at radius 0 the distance of images of 44 pixels of 18 features each (the
% 784 pixels, padded with zeros) is the squared Euclidean distance.
function nearest = euclideanNearest(test, train)
  nearest = distortionNeighbours(asFeatures(test), asFeatures(train), 0, 1, 'Progress', false)';
end

function feat = asFeatures(images)
  values = double(reshape(images, [], size(images, 3)));
  values(end + 1:44 * 18, :) = 0;
  feat = reshape(permute(reshape(values, 18, 44, []), [2 3 1]), 44, 1, [], 18);
end

function text = loadAverage()
  text = strtrim(fileread('/proc/loadavg'));
end

function text = cpuName()
  info = fileread('/proc/cpuinfo');
  text = strtrim(regexp(info, 'model name\s*:\s*([^\n]*)', 'tokens', 'once'){1});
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
