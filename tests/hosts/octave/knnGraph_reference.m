function [D2, NN] = knnGraph_reference(X, k, varargin)
% KNNGRAPH_REFERENCE  The search knnGraph made in Octave code before it moved
% into the engine, kept as it was: the tests compare knnGraph with it.
% Same inputs and outputs as knnGraph.

  if nargin < 2
    error('knnGraph:usage', 'knnGraph: usage: [D2, NN] = knnGraph(X, k, ''self'', false)');
  end
  withSelf = selfOption(varargin);

  if ~(isa(X, 'double') || isa(X, 'single')) || ~isreal(X) || ndims(X) ~= 2 || isempty(X)
    error('knnGraph:X', 'knnGraph: X must be a non-empty d-by-n real double or single matrix.');
  end
  if ~all(isfinite(X(:)))
    error('knnGraph:X', 'knnGraph: X must not hold NaN or Inf.');
  end
  [d, n] = size(X);
  if withSelf
    kMax = n;
  else
    kMax = n - 1;
  end
  if ~isnumeric(k) || ~isreal(k) || ~isscalar(k) || ~isfinite(k) || k ~= fix(k) || k < 1 || k > kMax
    if withSelf
      error('knnGraph:k', 'knnGraph: k must be an integer from 1 to n = %d (self included).', n);
    else
      error('knnGraph:k', 'knnGraph: k must be an integer from 1 to n - 1 = %d.', kMax);
    end
  end
  k = double(k);
  X = full(double(X));

  % With the point itself first, the search looks for the k - 1 others.
  others = k - withSelf;
  D2 = zeros(others, n);
  NN = zeros(others, n, 'int32');
  if others > 0
    [D2, NN] = searchOthers(X, others);
  end
  if withSelf
    D2 = [zeros(1, n); D2];
    NN = [int32(1:n); NN];
  end
end

function withSelf = selfOption(options)
  withSelf = false;
  if mod(numel(options), 2) ~= 0
    error('knnGraph:option', 'knnGraph: options come in name-value pairs.');
  end
  for i = 1:2:numel(options)
    name = options{i};
    value = options{i + 1};
    if ~ischar(name) || ~strcmpi(name, 'self')
      error('knnGraph:option', 'knnGraph: the only option is ''self''.');
    end
    if ~(islogical(value) || isnumeric(value)) || ~isscalar(value) || ~(value == 0 || value == 1)
      error('knnGraph:option', 'knnGraph: ''self'' must be true or false.');
    end
    withSelf = logical(value);
  end
end

% The k nearest other points of every point. The points are sorted along
% the coordinate of widest spread and cut into strips, each strip sorted
% along the second widest and cut into blocks: a block holds nearby query
% points. It is compared with every point in its bounding box widened by a
% reach R in those two coordinates. The k-th smallest distance found bounds
% a query's true one from above; when that radius is within R, no point
% outside the box can be its neighbour and the query is done. The others
% are compared again with a larger R.
function [D2, NN] = searchOthers(X, k)
  [d, n] = size(X);
  blockSize = 256;
  stripSize = blockSize * max(1, round(sqrt(n / blockSize)));

  C = bsxfun(@minus, X, mean(X, 2));
  [spread, widest] = sort(max(C, [], 2) - min(C, [], 2), 'descend');
  [along, order] = sort(C(widest(1), :));
  C = C(:, order);
  if d > 1
    across = C(widest(2), :);
  else
    across = zeros(1, n);
  end
  sq = sum(C .^ 2, 1);
  % Bound on the rounding of the search distances and of the centring,
  % relative to |x|^2 + |y|^2; twice that separates a candidate from the
  % k-th distance.
  slackScale = 2 * 16 * (d + 2) * eps;
  sqMax = max(sq);
  smallestReach = spread(1) * 2^-20;
  selectWith = selectionRule();

  D2 = zeros(k, n);
  NN = zeros(k, n, 'int32');
  reach = 0;
  for stripFirst = 1:stripSize:n
    strip = stripFirst:min(stripFirst + stripSize - 1, n);
    [~, byAcross] = sort(across(strip));
    strip = strip(byAcross);
    for blockFirst = 1:blockSize:numel(strip)
      queries = strip(blockFirst:min(blockFirst + blockSize - 1, numel(strip)));
      radii = zeros(1, numel(queries));
      pending = 1:numel(queries);
      while ~isempty(pending)
        % Candidates: the sorted points of the slab of the first coordinate,
        % then those within the range of the second.
        active = queries(pending);
        lo = firstAtLeast(along, min(along(active)) - reach);
        hi = lastAtMost(along, max(along(active)) + reach);
        window = lo:hi;
        inside = across(window) >= min(across(active)) - reach & across(window) <= max(across(active)) + reach;
        window = window(inside);
        A = bsxfun(@plus, sq(window)', sq(active)) - 2 * (C(:, window)' * C(:, active));
        [~, at] = ismember(active, window);
        self = at + numel(window) * (0:numel(active) - 1);
        A(self) = Inf;
        kth = kthSmallest(A, k, selectWith);
        slack = slackScale * (sq(active) + sqMax);
        % Rounding can take a distance slightly below 0.
        needed = sqrt(max(kth, 0) + slack) + sqrt(slack);
        done = needed <= reach;
        if any(done)
          [D2(:, order(active(done))), NN(:, order(active(done)))] = ...
              nearest(X, order, window, active(done), A(:, done), kth(done) + slack(done), k);
          radii(pending(done)) = needed(done);
        end
        % The queries left over, often a few far from the others, go on
        % alone. The reach grows at most twofold a step, so that a loose
        % first bound does not send them against far more points than they
        % need.
        pending = pending(~done);
        if ~isempty(pending)
          reach = min(max(needed(~done)), max(2 * reach, smallestReach));
        end
      end
      % The next block starts from a reach that suffices for most of this
      % one's queries.
      radii = sort(radii);
      reach = radii(ceil(0.9 * numel(radii)));
    end
  end
end

% Among the candidates, every point whose exact distance can be among the k
% smallest of a query (search distance within the bound), then the k
% smallest of each query by (exact distance, point number).
function [D2, NN] = nearest(X, order, window, queries, A, bound, k)
  candidate = bsxfun(@le, A, bound);
  [row, column] = find(candidate);
  point = order(window(row(:)'));
  query = order(queries(column(:)'));
  candidate = point ~= query;
  point = point(candidate);
  column = column(candidate);
  exact = sum((X(:, point) - X(:, query(candidate))) .^ 2, 1);
  ranked = sortrows([column(:), exact(:), point(:)]);
  counts = accumarray(ranked(:, 1), 1, [numel(queries), 1]);
  starts = cumsum([1; counts(1:end - 1)]);
  rank = (1:size(ranked, 1))' - starts(ranked(:, 1)) + 1;
  keep = rank <= k;
  D2 = reshape(ranked(keep, 2), k, numel(queries));
  NN = int32(reshape(ranked(keep, 3), k, numel(queries)));
end

% Octave selects with nth_element, MATLAB with mink; a full sort otherwise.
function rule = selectionRule()
  if exist('nth_element') ~= 0 %#ok<EXIST>
    rule = 'nth_element';
  elseif exist('mink') ~= 0 %#ok<EXIST>
    rule = 'mink';
  else
    rule = 'sort';
  end
end

% The k-th smallest value of every column of A; Inf when A has fewer rows.
function values = kthSmallest(A, k, rule)
  if size(A, 1) < k
    values = Inf(1, size(A, 2));
    return;
  end
  switch rule
    case 'nth_element'
      values = nth_element(A, k, 1);
    case 'mink'
      values = mink(A, k, 1);
      values = values(k, :);
    otherwise
      values = sort(A, 1);
      values = values(k, :);
  end
end

% Binary searches in the ascending vector v: the first index with
% v(i) >= value (numel(v) + 1 if none), the last with v(i) <= value (0 if
% none).
function i = firstAtLeast(v, value)
  lo = 1;
  hi = numel(v) + 1;
  while lo < hi
    mid = floor((lo + hi) / 2);
    if v(mid) >= value
      hi = mid;
    else
      lo = mid + 1;
    end
  end
  i = lo;
end

function i = lastAtMost(v, value)
  lo = 0;
  hi = numel(v);
  while lo < hi
    mid = ceil((lo + hi) / 2);
    if v(mid) <= value
      lo = mid;
    else
      hi = mid - 1;
    end
  end
  i = lo;
end
