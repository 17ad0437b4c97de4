function [D2, NN] = knnGraph(X, k, varargin)
%KNNGRAPH  The k nearest neighbours of every point, as tamsellConn's inputs.
%   [D2, NN] = knnGraph(X, k)
%   [D2, NN] = knnGraph(X, k, 'self', true)
%   [D2, NN] = knnGraph(X, k, 'Symmetric', true)
%   [D2, NN] = knnGraph(X, k, 'Threads', 4)
%
%   Inputs
%     X       the points, one per column: a d-by-n real double or single
%             matrix (d coordinates, n points), finite values only.
%     k       the number of neighbours per point, a positive integer below
%             n (up to n when the point itself is included).
%     'self'  false (the default): a point is not its own neighbour.
%             true: column u starts with point u itself at distance 0,
%             followed by its k - 1 nearest other points.
%     'Symmetric'  false (the default): column u lists u's own nearest.
%             true: after them, every point that lists u among its own
%             nearest and is not among u's (below).
%     'Threads'    the threads of the search ('Workers' is the same
%             option). Default and most: the cores this process may run on.
%
%   Outputs
%     D2      k-by-n double: D2(r, u) is the squared Euclidean distance from
%             point u to its r-th neighbour, computed in double as
%             sum((X(:, u) - X(:, NN(r, u))).^2).
%     NN      k-by-n int32, 1-based: NN(:, u) lists the neighbours of point
%             u in order of increasing distance; among equal distances the
%             lower point number comes first. Points at distance 0 from u
%             (duplicates) are neighbours like any other.
%   D2 and NN are tamsellConn's neighbour-list inputs as they are: the edge
%   from node u to node NN(r, u) has squared length D2(r, u).
%
%   The lists are directed: v may be among u's nearest while u is not among
%   v's, and then tamsellConn has the edge from u to v only. A point that
%   no other point lists is reached from no source but itself (its E2 is
%   Inf in every other column).
%
%   With 'Symmetric', true every edge goes both ways. Column u holds u's
%   own k neighbours as above, then the points that list u but that u does
%   not list, by increasing D2 and then point number (so the whole column
%   is in that order: each of them is farther than u's k-th, or as far with
%   a higher number), then padding to the longest list, D2 = Inf and
%   NN = u: an absent edge under every rule of tamsellConn (no path takes
%   an edge of infinite length, nor returns to a node it has left). Each
%   edge is listed once at each end, with the same squared length both
%   ways, bit for bit (the formula's sum is the same from either end). D2
%   and NN are then w-by-n, w = k plus the most points any point gains;
%   with 'self' the row of the point itself stays on top. The longest list
%   sets the width of all: D2 and NN take 12*w*n bytes, so a point listed
%   by h others that it does not list makes them (k + h)-by-n. In few
%   dimensions h stays small; among many, a few points can be the nearest
%   of thousands (at n = 10^6 a hub of h = 10^4 makes 120 GB). Building
%   the lists takes 4*k*n bytes beside the directed ones.
%
%   The search runs in the threaded engine (MEXDIST_ENGINE) on every core
%   this process may use. In few dimensions it walks a k-d tree built once,
%   skipping the boxes farther than the k-th distance found; in many it
%   screens blocks of points with |x|^2 + |y|^2 - 2x'y on centred
%   coordinates, the products summed in single precision, with a margin
%   that covers that rounding at every magnitude, and computes the formula
%   for the points the screen keeps.
%   Each pair of points is screened and measured once for both of them,
%   in blocks of points whose lists are then final, so the search keeps
%   every point's list while it runs: about 12*k*n bytes beside D2 and NN.
%   Either way the order and the returned D2 come from the formula above,
%   so the result is that of an exact search, and memory stays
%   proportional to n(d + k): no n-by-n matrix is formed. A search of more
%   than a few seconds runs in pieces, shows its progress and stops at
%   Ctrl-C between them.
%
%   Example: four points on a line at 0, 1, 2 and 4, two neighbours each;
%   point 3 is as far from point 1 as from point 4, and point 1 wins.
%     X = [0 1 2 4; 0 0 0 0];
%     [D2, NN] = knnGraph(X, 2)
%     % D2 = [1 1 1 4; 4 1 4 9], NN = [2 1 2 3; 3 3 1 2]
%     [E2, counts] = tamsellConn(D2, NN, [1 4], 0);
%   One neighbour each: point 3 lists point 2 and point 4 lists point 3,
%   which list others, so in the symmetric lists points 2 and 3 gain an
%   edge and points 1 and 4 a row of padding.
%     [D2, NN] = knnGraph(X, 1, 'Symmetric', true)
%     % D2 = [1 1 1 4; Inf 1 4 Inf], NN = [2 1 2 3; 1 3 4 4]
%
%   See also TAMSELLCONN, DISTORTIONFEATURES, MEXDIST_ENGINE.

  if nargin < 2
    error('knnGraph:usage', 'knnGraph: usage: [D2, NN] = knnGraph(X, k, ''self'', false)');
  end
  opts = options(varargin);

  if ~(isa(X, 'double') || isa(X, 'single')) || ~isreal(X) || ndims(X) ~= 2 || isempty(X)
    error('knnGraph:X', 'knnGraph: X must be a non-empty d-by-n real double or single matrix.');
  end
  % A finite sum means finite values (a NaN or Inf would carry into it), at
  % half the time of the test of each; only a sum that overflows looks closer.
  if ~isfinite(sum(X(:))) && ~all(isfinite(X(:)))
    error('knnGraph:X', 'knnGraph: X must not hold NaN or Inf.');
  end
  [d, n] = size(X);
  kMax = n - ~opts.self;
  if ~isnumeric(k) || ~isreal(k) || ~isscalar(k) || ~isfinite(k) || k ~= fix(k) || k < 1 || k > kMax
    if opts.self
      message = sprintf('knnGraph: k must be an integer from 1 to n = %d (self included).', n);
    else
      message = sprintf('knnGraph: k must be an integer from 1 to n - 1 = %d.', kMax);
    end
    % More coordinates than points, and k would fit the other way round.
    if isnumeric(k) && isreal(k) && isscalar(k) && k > kMax && d > n && k <= d - ~opts.self
      message = sprintf(['%s X is %d-by-%d: %d points of %d coordinates, as the points are ' ...
                         'its columns. For points as rows, pass X''.'], message, d, n, n, d);
    end
    error('knnGraph:k', '%s', message);
  end
  k = double(k);
  X = full(X);
  threads = mexdist_engine('cores');
  if ~isempty(opts.threads)
    threads = min(threads, opts.threads);
  end

  % With the point itself first, the search looks for the k - 1 others.
  others = k - opts.self;
  if others > 0
    [D2, NN] = searchOthers(X, others, threads);
    if opts.symmetric
      [D2, NN] = mexdist_engine('symmetric', D2, NN, threads);
    end
  else
    D2 = zeros(0, n);
    NN = zeros(0, n, 'int32');
  end
  if opts.self
    D2 = [zeros(1, n); D2];
    NN = [int32(1:n); NN];
  end
end

function opts = options(options)
  opts = struct('self', false, 'symmetric', false, 'threads', []);
  if mod(numel(options), 2) ~= 0
    error('knnGraph:option', 'knnGraph: options come in name-value pairs.');
  end
  for i = 1:2:numel(options)
    name = options{i};
    value = options{i + 1};
    if ~ischar(name)
      name = '';
    end
    switch lower(name)
      case {'self', 'symmetric'}
        if ~(islogical(value) || isnumeric(value)) || ~isscalar(value) || ~(value == 0 || value == 1)
          error('knnGraph:option', 'knnGraph: ''%s'' must be true or false.', name);
        end
        opts.(lower(name)) = logical(value);
      case {'threads', 'workers'}
        if ~isnumeric(value) || ~isreal(value) || ~isscalar(value) || ~isfinite(value) || ...
           value ~= fix(value) || value < 1
          error('knnGraph:option', 'knnGraph: ''%s'' must be a positive integer.', name);
        end
        opts.threads = double(value);
      otherwise
        error('knnGraph:option', ['knnGraph: the options are ''self'', ''Symmetric'' and ' ...
                                  '''Threads'' (or ''Workers'').']);
    end
  end
end

% The k nearest other points of every point, from the engine in pieces:
% the first call, over all points, gives their lists in point order, the
% points it did not reach marked 0 in q; it stops after pieceSeconds, and
% short jobs end there. Later calls go on in the search's order, where
% column j belongs to point q(j), each sized to take pieceSeconds at the
% rate of the last piece (in many dimensions a later point costs less: its
% pairs with the points before it are done), the rest at once where that
% is at most half a piece more, so that they end on their count with all
% threads busy to the end; their time budget only cuts a piece short where
% the machine slowed down.
% The pieces name one job (the timer's count of microseconds, never the
% same for two jobs), so that the engine builds the index once; it lets the
% index go after the last piece, or, where more pieces follow the first, at
% the call of no queries that ends the job early (Ctrl-C, an error).
function [D2, NN] = searchOthers(X, k, threads)
  n = size(X, 2);
  pieceSeconds = 2;
  clock = tic;
  job = double(clock);
  [D2, NN, q] = mexdist_engine('knn', X, k, 1, n, threads, pieceSeconds, job);
  done = nnz(q);
  if done < n
    cleanup = onCleanup(@() letIndexGo(X, k)); %#ok<NASGU>
  end
  rate = done / toc(clock);
  shown = showProgress(clock, done / n, (n - done) / rate, false);
  next = done + 1;
  while next <= n
    count = max(1, round(rate * pieceSeconds));
    pieceStart = toc(clock);
    last = next - 1 + count;
    if n - next + 1 <= 1.5 * count
      last = n;
    end
    [d2, nn, q] = mexdist_engine('knn', X, k, next, last, threads, 2 * pieceSeconds, job);
    done = nnz(q);
    D2(:, q(1:done)) = d2(:, 1:done);
    NN(:, q(1:done)) = nn(:, 1:done);
    next = next + done;
    rate = done / max(toc(clock) - pieceStart, eps);
    shown = showProgress(clock, (next - 1) / n, (n - next + 1) / rate, shown);
  end
end

% The call of no queries and no job, which lets the engine's index go.
function letIndexGo(X, k)
  n = size(X, 2);
  [d2, nn, q] = mexdist_engine('knn', X, k, n + 1, n, 1, 0, 0); %#ok<ASGLU>
end

% The share of the points done, the elapsed time and the time left, on one
% line rewritten after each piece once the job has run 3 seconds, ended with
% the job.
function shown = showProgress(clock, share, left, shown)
  elapsed = toc(clock);
  if ~shown && (elapsed < 3 || share == 1)
    return;
  end
  fprintf('\rknnGraph: %3.0f%% of the points, %.0f s elapsed, about %.0f s left', 100 * share, ...
          elapsed, left);
  if share == 1
    fprintf('\n');
  end
  if exist('OCTAVE_VERSION', 'builtin') ~= 0
    fflush(stdout);
  end
  shown = true;
end
