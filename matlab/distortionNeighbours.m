function [idx, dist] = distortionNeighbours(featA, featB, countA, countB, rows, cols, radius, k, varargin)
%DISTORTIONNEIGHBOURS  The k nearest images under the image distortion distance.
%   [idx, dist] = distortionNeighbours(featA, featB, countA, countB, rows, cols, radius, k)
%   [idx, dist] = distortionNeighbours(..., 'Threads', 8, 'Progress', true)
%
%   For each image a of set A, the k images of set B nearest to it under
%   brevane5's distance (brevane's on a 32-bit MATLAB): idx(:, a) are their
%   numbers (1-based) and dist(:, a) their distances, ascending, ties to
%   the smaller number, NaN after every number. These are exactly the first
%   k entries, bit for bit, of
%     [dist, idx] = sort(brevane5(featA, featB, countA, countB, rows, cols, radius), 2);
%   (transposed), but without the countA-by-countB matrix: lower bounds of
%   the distance rule out most pairs before their distance is computed,
%   and what they rule out is provably not among the k. Memory: the
%   inputs, idx and dist, and a few megabytes per thread.
%
%   Inputs: those of brevane5 (see there; distortionFeatures makes featA
%   and featB from images), and k, an integer from 1 to countB.
%
%   Options (name-value pairs, names in any case)
%     'Threads'    threads in this process; default: the processors this
%                  process may run on. 'Workers' is the same option.
%     'Progress'   true or false: queries done, the time elapsed and an
%                  estimate of the time left, at most once a second.
%                  Default: shown once the job has run 3 seconds and looks
%                  like taking 6.
%     'PieceSize'  queries per call of the engine. Default: pieces of
%                  about 8 seconds. Ctrl-C stops the job between pieces.
%
%   The search is fastest on features made by distortionFeatures: their
%   structure (each pixel's 18 features are the gradients of its 3x3
%   neighbourhood) allows a bound nine times cheaper, and the driver
%   checks it on the data, image by image.
%
%   Example: the nearest of 200 random images to each of 30, as the
%   matrix and a sort give them.
%     feat = distortionFeatures(rand(12, 12, 200));
%     [idx, dist] = distortionNeighbours(feat, feat, 30, 200, 12, 12, 1, 3);
%     [sorted, order] = sort(brevane5(feat, feat, 30, 200, 12, 12, 1), 2);
%     isequal(idx, order(:, 1:3)') && isequal(dist, sorted(:, 1:3)')   % 1
%
%   See also BREVANE5, DISTORTIONFEATURES, DISTORTIONDISTANCES.

  name = 'distortionNeighbours';
  if nargin < 8
    error([name ':usage'], ['%s: usage: [idx, dist] = distortionNeighbours(featA, featB, ' ...
                            'countA, countB, rows, cols, radius, k, Name, Value, ...)'], name);
  end
  sizes = mexdist_distortion_args(name, {featA, featB, countA, countB, rows, cols, radius});
  countA = sizes(1);
  countB = sizes(2);
  if ~(isnumeric(k) && isreal(k) && isscalar(k) && k == fix(k) && k >= 1 && k <= countB)
    error([name ':k'], '%s: ''k'' must be an integer from 1 to countB = %d.', name, countB);
  end
  opts = parseOptions(name, varargin);
  threads = opts.threads;
  if isempty(threads)
    threads = mexdist_engine('cores');
  end

  idx = zeros(k, countA);
  dist = zeros(k, countA);
  engine = @(first, last) mexdist_engine('neighbours', featA, featB, countA, countB, ...
                                         sizes(3), sizes(4), radius, double(k), first, last, threads);
  clock = tic;
  printed = -Inf;
  % Without a piece size: a first piece of a few queries per thread, then
  % pieces of about 8 seconds from its speed (each call reads all of featB
  % once to check its images, which longer pieces share).
  pieceSize = opts.pieceSize;
  if isempty(pieceSize)
    pieceSize = 4 * threads;
  end
  done = 0;
  while done < countA
    last = min(done + pieceSize, countA);
    started = tic;
    [idx(:, done + 1:last), dist(:, done + 1:last)] = engine(done + 1, last);
    seconds = toc(started);
    if isempty(opts.pieceSize)
      pieceSize = max(threads, round(8 * (last - done) / max(seconds, 1e-3)));
    end
    done = last;
    printed = mexdist_progress(name, opts.progress, clock, done, countA, 'queries', done / countA, ...
                               printed);
  end
end

function opts = parseOptions(name, options)
  opts = struct('threads', [], 'progress', [], 'pieceSize', []);
  if mod(numel(options), 2) ~= 0
    error([name ':option'], '%s: options come in name-value pairs.', name);
  end
  for i = 1:2:numel(options)
    option = options{i};
    value = options{i + 1};
    if ~ischar(option)
      option = '';
    end
    isCount = isnumeric(value) && isreal(value) && isscalar(value) && isfinite(value) && ...
              value >= 1 && value == fix(value);
    switch lower(option)
      case {'threads', 'workers'}
        if ~isCount
          error([name ':option'], '%s: ''Threads'' must be a positive integer.', name);
        end
        opts.threads = double(value);
      case 'piecesize'
        if ~isCount
          error([name ':option'], '%s: ''PieceSize'' must be a positive integer.', name);
        end
        opts.pieceSize = double(value);
      case 'progress'
        if ~(islogical(value) || isnumeric(value)) || ~isscalar(value) || ~(value == 0 || value == 1)
          error([name ':option'], '%s: ''Progress'' must be true or false.', name);
        end
        opts.progress = logical(value);
      otherwise
        error([name ':option'], '%s: the options are ''Threads'', ''Progress'' and ''PieceSize''.', name);
    end
  end
end
