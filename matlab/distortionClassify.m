function [labels, idx, dist] = distortionClassify(trainImages, trainLabels, testImages, varargin)
%DISTORTIONCLASSIFY  k-nearest-neighbour classification under the image distortion distance.
%   labels = distortionClassify(trainImages, trainLabels, testImages)
%   [labels, idx, dist] = distortionClassify(..., 'K', 3, 'Radius', 1, Name, Value)
%
%   Each test image gets the label that most of its K nearest training
%   images carry, under brevane5's distance from the test image to the
%   training image (DISTORTIONNEIGHBOURS, exact). Tie rule: where several
%   labels share the most votes, the label of the nearest training image
%   among theirs wins (so K = 1 and K = 2 give the same labels).
%
%   Inputs
%     trainImages  rows-by-cols-by-count images of any real numeric or
%                  logical class (or their features as distortionFeatures
%                  makes them, rows-by-cols-by-count-by-18), at least one.
%     trainLabels  one label per training image: a numeric or logical
%                  vector (no NaN), a char matrix of one label per row, or
%                  a cell array of char labels.
%     testImages   images of the same rows and cols, in the same form as
%                  trainImages, at least one.
%   Options (name-value pairs, names in any case)
%     'K'       neighbours that vote, an integer from 1 to the number of
%               training images (1).
%     'Radius'  the distortion radius, as brevane5 takes it (1).
%     every option of DISTORTIONNEIGHBOURS ('Threads', 'Progress',
%     'PieceSize', 'Cluster', 'Timeout', 'Checkpoint', 'Slurm'), passed on.
%
%   Outputs
%     labels  the label of each test image, in the class of trainLabels:
%             a column (numeric, logical or cell) or a char matrix of one
%             row per test image.
%     idx     K-by-count: the nearest training images of each test image,
%             nearest first (ties to the smaller number).
%     dist    K-by-count: their distances.
%
%   Example: four small images of two kinds, each classified by the other
%   three.
%     images = zeros(8, 8, 4);
%     images(2:7, 3:4, 1:2) = 1;   % upright bars
%     images(4:5, 2:7, 3:4) = 1;   % flat bars
%     images(:, :, [2 4]) = circshift(images(:, :, [2 4]), 1, 2);
%     labels = distortionClassify(images(:, :, 2:4), {'upright'; 'flat'; 'flat'}, images(:, :, 1));
%     isequal(labels, {'upright'})   % 1
%
%   See also DISTORTIONNEIGHBOURS, READIDX, DISTORTIONFEATURES.

  name = 'distortionClassify';
  if nargin < 3
    error([name ':usage'], ['%s: usage: [labels, idx, dist] = distortionClassify(trainImages, ' ...
                            'trainLabels, testImages, Name, Value, ...)'], name);
  end
  [k, radius, passed] = parseOptions(name, varargin);
  nTrain = size(trainImages, 3);
  nTest = size(testImages, 3);
  if isempty(trainImages)
    error([name ':trainImages'], '%s: ''trainImages'' holds no image.', name);
  end
  if isempty(testImages)
    error([name ':testImages'], '%s: ''testImages'' holds no image.', name);
  end
  [classes, codes] = labelCodes(name, trainLabels, nTrain);
  if ~isempty(k) && ~(k <= nTrain)
    error([name ':option'], '%s: ''K'' must be an integer from 1 to %d, the number of training images.', ...
          name, nTrain);
  end
  if isempty(k)
    k = 1;
  end

  [idx, dist] = distortionNeighbours(testImages, trainImages, radius, k, passed{:});

  % Votes of each test image's neighbours for the label of each rank; the
  % most votes win, and among equal votes the label of the nearer rank.
  votes = codes(idx);
  if k == 1
    votes = reshape(votes, 1, nTest);
  end
  count = zeros(k, nTest);
  for i = 1:k
    count = count + bsxfun(@eq, votes, votes(i, :));
  end
  [~, rank] = max(bsxfun(@minus, count * (k + 1), (1:k)'), [], 1);
  winner = votes(sub2ind([k, nTest], rank, 1:nTest));
  labels = classes(winner(:), :);
end

function [k, radius, passed] = parseOptions(name, options)
  k = [];
  radius = 1;
  passed = {};
  if mod(numel(options), 2) ~= 0
    error([name ':option'], '%s: options come in name-value pairs.', name);
  end
  for i = 1:2:numel(options)
    option = options{i};
    value = options{i + 1};
    if ischar(option) && strcmpi(option, 'K')
      if ~(isnumeric(value) && isreal(value) && isscalar(value) && value == fix(value) && value >= 1)
        error([name ':option'], '%s: ''K'' must be a positive integer.', name);
      end
      k = double(value);
    elseif ischar(option) && strcmpi(option, 'Radius')
      radius = value;
    else
      passed(end + 1:end + 2) = {option, value}; %#ok<AGROW>
    end
  end
end

% The distinct labels (one per row of CLASSES, in the class given) and the
% number of each training image's label among them.
function [classes, codes] = labelCodes(name, labels, nTrain)
  if ischar(labels)
    count = size(labels, 1);
  elseif (isnumeric(labels) || islogical(labels) || iscellstr(labels)) && isvector(labels)
    count = numel(labels);
  else
    error([name ':trainLabels'], ['%s: ''trainLabels'' must be a numeric or logical vector, a ' ...
                                  'char matrix of one label per row or a cell array of char ' ...
                                  'labels.'], name);
  end
  if count ~= nTrain
    error([name ':trainLabels'], '%s: ''trainLabels'' holds %d labels for %d training images.', ...
          name, count, nTrain);
  end
  if isnumeric(labels) && ~isreal(labels)
    error([name ':trainLabels'], '%s: ''trainLabels'' must be real.', name);
  end
  if isnumeric(labels) && any(isnan(labels(:)))
    error([name ':trainLabels'], '%s: ''trainLabels'' must not hold NaN (label %d is NaN).', ...
          name, find(isnan(labels(:)), 1));
  end
  if issparse(labels)
    labels = full(labels);
  end
  if ischar(labels)
    [classes, ~, codes] = unique(labels, 'rows');
  else
    [classes, ~, codes] = unique(labels(:));
  end
  codes = codes(:);
end
