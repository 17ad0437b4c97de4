function [X, classes] = rho_dataset(name, dataDir)
%RHO_DATASET  One of scikit-learn's small data sets, as points and classes.
%   [X, classes] = rho_dataset(name, dataDir): 'digits' (1797 images of
%   8 x 8 pixels, values 0 to 16, as they are), 'iris', 'wine' or
%   'breast_cancer' (features of different units, z-scored). X is d-by-n,
%   one point per column; classes(i) is the class of point i, from 1.
%   dataDir: the data folder of Debian's python3-sklearn
%   (/usr/lib/python3/dist-packages/sklearn/datasets/data by default).
  if nargin < 2
    dataDir = '/usr/lib/python3/dist-packages/sklearn/datasets/data';
  end
  switch name
    case 'digits'
      folder = tempname();
      mkdir(folder);
      cleanup = onCleanup(@() rmdir(folder, 's'));
      % Unpacked from a copy in a folder of its own: gunzip works beside its
      % input, and the data folder may be read-only or read by another run.
      copyfile(fullfile(dataDir, 'digits.csv.gz'), folder);
      file = gunzip(fullfile(folder, 'digits.csv.gz'), folder);
      values = dlmread(file{1}, ',');
      zscore = false;
    case {'iris', 'wine', 'breast_cancer'}
      files = struct('iris', 'iris.csv', 'wine', 'wine_data.csv', 'breast_cancer', 'breast_cancer.csv');
      % The first line holds the sizes and the class names.
      values = dlmread(fullfile(dataDir, files.(name)), ',', 1, 0);
      zscore = true;
    otherwise
      error('rho_dataset: no data set "%s".', name);
  end
  X = values(:, 1:end - 1)';
  classes = values(:, end)' + 1;
  if zscore
    X = bsxfun(@rdivide, bsxfun(@minus, X, mean(X, 2)), std(X, 0, 2));
  end
end
