% Fashion-MNIST under the image distortion distance: every one of the
% 10,000 test images classified by its 3 nearest of the 60,000 training
% images (distortionClassify, radius 1, exact), against the Euclidean
% nearest neighbour of the pixels. Prints the test errors and the confusion
% matrix, and writes examples/output/fashion_mnist.png: the confusion
% matrix, and misclassified test images beside their nearest training
% images. Needs Debian's dataset-fashion-mnist; runs in GNU Octave and in
% MATLAB with the modules and matlab/ on the path, some minutes on all
% cores (README.md, "Classifying images"). Set fashionTestCount before it
% runs to classify only that many of the first test images, and
% fashionOutput to write the figure into another folder.

here = fileparts(mfilename('fullpath'));
if isempty(which('readIdx'))
  addpath(fullfile(here, '..', 'matlab'), '-end');   % the helpers, behind the modules
end
folder = '/usr/share/datasets/fashion-mnist';
if ~exist(fullfile(folder, 'train-images-idx3-ubyte.gz'), 'file')
  error('fashion_mnist: the data set is not in %s (Debian: apt install dataset-fashion-mnist)', folder);
end
outdir = fullfile(here, 'output');
if exist('fashionOutput', 'var')
  outdir = fashionOutput;
end
if ~exist(outdir, 'dir')
  mkdir(outdir);
end
names = {'T-shirt', 'Trouser', 'Pullover', 'Dress', 'Coat', 'Sandal', 'Shirt', 'Sneaker', 'Bag', 'Boot'};

% The images as the files store them, 28 x 28 x count uint8; labels 0 to 9.
train = readIdx(fullfile(folder, 'train-images-idx3-ubyte.gz'));
trainLabels = readIdx(fullfile(folder, 'train-labels-idx1-ubyte.gz'));
test = readIdx(fullfile(folder, 't10k-images-idx3-ubyte.gz'));
testLabels = readIdx(fullfile(folder, 't10k-labels-idx1-ubyte.gz'));
if exist('fashionTestCount', 'var')
  test = test(:, :, 1:fashionTestCount);
  testLabels = testLabels(1:fashionTestCount);
end
fprintf('%d training and %d test images of %d x %d\n', size(train, 3), size(test, 3), ...
        size(train, 1), size(train, 2));

started = tic;
[labels, idx] = distortionClassify(train, trainLabels, test, 'K', 3, 'Radius', 1, 'Progress', true);
seconds = toc(started);

% The Euclidean nearest neighbour of the pixels, by the same exact search:
% at radius 0 the distortion distance of images of 44 pixels of 18
% features each (the 784 pixels, padded with zeros) is the squared
% Euclidean distance of the pixels.
asFeatures = @(images) reshape(permute(reshape([double(reshape(images, [], size(images, 3))); ...
                                                zeros(44 * 18 - 784, size(images, 3))], 18, 44, []), ...
                                       [2 3 1]), 44, 1, [], 18);
euclidean = distortionNeighbours(asFeatures(test), asFeatures(train), 0, 1)';

fprintf('test error, distortion distance (radius 1), 3 neighbours voting: %6.2f %%\n', ...
        100 * mean(labels ~= testLabels));
fprintf('test error, distortion distance (radius 1), nearest neighbour:   %6.2f %%\n', ...
        100 * mean(trainLabels(idx(1, :)) ~= testLabels));
fprintf('test error, Euclidean distance of the pixels, nearest neighbour: %6.2f %%\n', ...
        100 * mean(trainLabels(euclidean) ~= testLabels));
fprintf('(the distortion search took %.0f s)\n\n', seconds);

% Rows: the true class; columns: the class given.
confusion = accumarray([double(testLabels) + 1, double(labels) + 1], 1, [10 10]);
fprintf('%10s', 'true\given');
fprintf('%9s', names{:});
fprintf('\n');
for c = 1:10
  fprintf('%10s', names{c});
  fprintf('%9d', confusion(c, :));
  fprintf('\n');
end

% The figure: the confusion matrix, and eight misclassified test images,
% each above its nearest training image.
if exist('OCTAVE_VERSION', 'builtin')
  demo_graphics();
end
figure('visible', 'off', 'position', [0 0 1200 560]);
subplot(1, 2, 1);
imagesc(confusion);
colormap(flipud(gray));
axis square;
set(gca, 'xtick', 1:10, 'xticklabel', names, 'ytick', 1:10, 'yticklabel', names);
xlabel('class given (3 nearest, distortion distance)');
ylabel('true class');
title(sprintf('Fashion-MNIST test set: %.2f %% error', 100 * mean(labels ~= testLabels)));
wrong = find(labels ~= testLabels);
shown = wrong(round(linspace(1, numel(wrong), 8)));
for i = 1:numel(shown)
  % Right half of a 4 x 8 grid: a test image, and below it its nearest.
  t = shown(i);
  column = 5 + mod(i - 1, 4);
  row = 2 * floor((i - 1) / 4);
  subplot(4, 8, 8 * row + column);
  imagesc(test(:, :, t));
  axis image off;
  title(sprintf('%s as %s', names{testLabels(t) + 1}, names{labels(t) + 1}), 'fontsize', 7);
  subplot(4, 8, 8 * (row + 1) + column);
  imagesc(train(:, :, idx(1, t)));
  axis image off;
  title('its nearest', 'fontsize', 7);
end
print(fullfile(outdir, 'fashion_mnist.png'), '-dpng');
close all;
fprintf('\nfigure: %s\n', fullfile(outdir, 'fashion_mnist.png'));
