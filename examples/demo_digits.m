function demo_digits(outdir, testCopies)
%DEMO_DIGITS  Nearest-neighbour classification of drawn digits (distortionNeighbours).
%   The training set holds upright, centred digits of three writers; the
%   test set the same writers' digits shifted by up to 2 pixels and
%   slanted. Each test digit takes the label of its nearest training digit,
%   once under the Euclidean distance of the pixels and once under the
%   image distortion distance, which lets every pixel match within a small
%   window. Prints the error rates and writes digits.png to outdir.
%   demo_digits(outdir, testCopies) draws testCopies test digits of each
%   digit in each writer's style instead of 10.

  if nargin < 2
    testCopies = 10;
  end
  progress('[2/2] digits: drawing training and test digits ...\n');
  [train, trainLabels, state] = draw_digits(3, 0, 0, 20240602);
  [test, testLabels] = draw_digits(testCopies, 2, 0.35, state);
  nTrain = numel(trainLabels);
  nTest = numel(testLabels);
  progress('      %d training digits (upright), %d test digits (shifted, slanted)\n', nTrain, nTest);

  % Euclidean distances of the pixels, test by training.
  P = reshape(train, [], nTrain);
  Q = reshape(test, [], nTest);
  euclidean = bsxfun(@plus, sum(Q .^ 2, 1)', sum(P .^ 2, 1)) - 2 * (Q' * P);
  [~, byEuclidean] = min(euclidean, [], 2);

  featTrain = distortionFeatures(train);
  featTest = distortionFeatures(test);
  radii = [1 2];
  byDistortion = zeros(nTest, numel(radii));
  for i = 1:numel(radii)
    % Each test digit's nearest training digit, without the whole matrix.
    nearest = distortionNeighbours(featTest, featTrain, nTest, nTrain, 16, 16, radii(i), 1);
    byDistortion(:, i) = nearest';
  end

  progress('      nearest neighbour by              test error\n');
  progress('      Euclidean distance of pixels      %5.1f %%\n', ...
           errorRate(trainLabels(byEuclidean), testLabels));
  for i = 1:numel(radii)
    progress('      distortion distance, radius %d     %5.1f %%\n', radii(i), ...
             errorRate(trainLabels(byDistortion(:, i)), testLabels));
  end

  file = fullfile(outdir, 'digits.png');
  caption = {'Test digits that the distortion distance labels right and the Euclidean distance wrong (top),', ...
             sprintf(['their nearest training digit by the distortion distance, radius %d ' ...
                      '(middle), and by the Euclidean distance (bottom); red: wrong label'], radii(end))};
  plotNeighbours(test, train, trainLabels, testLabels, byDistortion(:, end), byEuclidean, ...
                 caption, file);
  progress('      wrote %s\n', file);
end

function percent = errorRate(predicted, labels)
  percent = 100 * mean(predicted ~= labels);
end

% Up to ten queries, one per digit where possible, that the distortion
% distance gets right and the Euclidean one wrong, each above its two
% neighbours; wrong labels are red.
function plotNeighbours(test, train, trainLabels, labels, nearD, nearE, caption, file)
  labelD = trainLabels(nearD);
  labelE = trainLabels(nearE);
  wins = find(labelD == labels & labelE ~= labels);
  [~, firstOfDigit] = unique(labels(wins), 'first');
  shown = wins(firstOfDigit)';
  shown = [shown, setdiff(wins', shown)];
  shown = shown(1:min(10, numel(shown)));

  h = figure('visible', 'off', 'position', [0 0 1000 480]);
  colormap(gray(64));
  columns = numel(shown);
  width = 0.96 / columns;
  for c = 1:columns
    q = shown(c);
    left = 0.02 + (c - 1) * width;
    panel([left 0.60 0.9 * width 0.22], test(:, :, q), sprintf('query: %d', labels(q)), true);
    panel([left 0.31 0.9 * width 0.22], train(:, :, nearD(q)), ...
          sprintf('distortion: %d', labelD(q)), labelD(q) == labels(q));
    panel([left 0.02 0.9 * width 0.22], train(:, :, nearE(q)), ...
          sprintf('Euclidean: %d', labelE(q)), labelE(q) == labels(q));
  end
  axes('position', [0 0.88 1 0.12], 'visible', 'off');
  text(0.5, 0.7, caption{1}, 'horizontalalignment', 'center', 'fontsize', 11);
  text(0.5, 0.25, caption{2}, 'horizontalalignment', 'center', 'fontsize', 11);
  print(h, file, '-dpng', '-r100');
  close(h);
end

function panel(position, image, label, right)
  ax = axes('position', position);
  imagesc(1 - image, [0 1]);   % dark ink on white
  axis(ax, 'image', 'off');
  colour = 'k';
  if ~right
    colour = 'r';
  end
  title(ax, label, 'fontsize', 10, 'color', colour);
end
