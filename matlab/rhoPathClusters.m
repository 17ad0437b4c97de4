function [clusters, medoids, unreachable] = rhoPathClusters(X, c, varargin)
%RHOPATHCLUSTERS  c clusters by the rho-path distance, without the n-by-n matrix.
%   [clusters, medoids] = rhoPathClusters(X, c)
%   [clusters, medoids, unreachable] = rhoPathClusters(X, c, Name, Value, ...)
%
%   k-medoids under the rho-path distance on the k-nearest-neighbour graph
%   of X: c medoids such that the sum of every point's squared distance to
%   its nearest medoid is small, each point in the cluster of that medoid.
%   Under a large rho a path pays for crossing a gap, so clusters follow
%   the data's shape rather than round balls.
%
%   Inputs
%     X       the points, one per column: a d-by-n real double or single
%             matrix of finite values (knnGraph's X).
%     c       the number of clusters, an integer from 1 to n.
%
%   Outputs
%     clusters  1-by-n cluster numbers from 1 to c, numbered in the order
%             of their first points (point 1 is in cluster 1); NaN where
%             no medoid reaches the point (a part of the graph without a
%             medoid, where the graph falls into more parts than c).
%     medoids   1-by-c point numbers: medoids(j) is the medoid of cluster j.
%     unreachable  the numbers of the points that no medoid reaches (a
%             column), of which the warning rhoPathClusters:unreachable
%             tells; the warning rhoPathClusters:overflow tells of edges
%             the exponential rule drops.
%
%   How: only the rho-path distances from L landmarks to every point
%   (n-by-L, by RHOPATHDISTANCES on all cores) are computed. Half the
%   landmarks are drawn uniformly, the other half with probability
%   proportional to the squared distance to the nearest landmark so far,
%   points that none reaches first (so each part of the graph gets
%   landmarks, and sparse regions as many as they need). Every point then
%   counts for its nearest landmark; a weighted k-medoids over the L-by-L
%   distances between landmarks (greedy start, then swaps of a medoid for
%   a landmark while one lowers the cost) gives the first medoids, and
%   each point goes to the nearest. Then each cluster's medoid is sought
%   among all points: the point of least cost over the landmarks that
%   hold the cluster's points (each counted for the points it is the
%   nearest landmark of). Those c points are searched (one more
%   RHOPATHDISTANCES call, with c sources) and become the medoids, each
%   point in the cluster of the nearest, when the exact cost falls. With
%   L = n every point is a landmark and this is k-medoids on the whole
%   matrix, refined by alternating steps (each point to its nearest
%   medoid, each medoid the point of least cost over its cluster) until
%   the medoids stay. Memory: the n-by-L distances (8 n L bytes), the
%   graph and the searches' scratch; time about one RHOPATHDISTANCES call
%   with L + c sources; the same result for the same 'Seed' on every run.
%
%   Options (name-value pairs, names in any case)
%     'K', 'Rho', 'RhoScale', 'Symmetric'  as for RHOPATHLABELS: the graph
%                  knnGraph(X, K, 'Symmetric', true), rho = 3 in units of
%                  one over the graph's median edge length.
%     'Landmarks'  L, an integer from c to n. Default: max(300, 10 c), at
%                  most n.
%     'Seed'       a whole number from 1 to 2^31 - 2 (1): the draws of
%                  the landmarks, by x <- 16807 x mod (2^31 - 1), the same
%                  in MATLAB and Octave.
%     'Threads', 'Progress', 'PieceSize', 'Cluster', 'Timeout',
%     'Checkpoint', 'Slurm'  those of RHOPATHDISTANCES, for the landmarks'
%                  searches: progress shows for each of the three rounds
%                  (the landmarks' two, the medoids'), and a checkpoint
%                  folder keeps each round in a subfolder.
%
%   Example: two noisy rings in one another, which no clustering by
%   Euclidean distance to centres separates.
%     t = 2 * pi * (1:200) / 200;
%     X = [cos(t), 3 * cos(t); sin(t), 3 * sin(t)] + 0.05 * randn(2, 400);
%     clusters = rhoPathClusters(X, 2);
%     isequal(clusters, [ones(1, 200), 2 * ones(1, 200)])   % 1
%
%   See also RHOPATHLABELS, RHOPATHDISTANCES, KNNGRAPH, TAMSELLCONN.

  name = 'rhoPathClusters';
  if nargin < 2
    error([name ':usage'], '%s: usage: [clusters, medoids] = rhoPathClusters(X, c, Name, Value, ...)', ...
          name);
  end
  n = size(X, 2);
  if ~isCount(c) || c > n
    error([name ':c'], '%s: c must be an integer from 1 to n = %d.', name, n);
  end
  c = double(c);
  job = mexdist_rho_graph(name, X, varargin, {'Landmarks', [], 'Seed', 1});
  if isempty(job.landmarks)
    job.landmarks = min(n, max(300, 10 * c));
  elseif ~isCount(job.landmarks) || job.landmarks < c || job.landmarks > n
    error([name ':option'], '%s: ''Landmarks'' must be an integer from c = %d to n = %d.', name, c, n);
  end
  if ~isCount(job.seed) || job.seed > 2147483646
    error([name ':option'], '%s: ''Seed'' must be a whole number from 1 to 2^31 - 2.', name);
  end

  [D, landmarks] = landmarkDistances(job, double(job.landmarks), double(job.seed));
  [nearest, owner] = blockMin(D);
  owner(nearest == Inf) = 0;
  nearest = [];
  % Each landmark weighs as many points as it is the nearest landmark of.
  weights = accumarray(owner(owner > 0), 1, [numel(landmarks), 1]);
  slots = weightedMedoids(blockRows(D, landmarks), weights, c);
  if numel(landmarks) == n
    % Every point a landmark: k-medoids on the whole matrix.
    [clusters, slots, toMedoid] = refine(D, slots);
    medoids = landmarks(slots);
  else
    [clusters, toMedoid] = nearestMedoid(D, slots);
    [clusters, medoids, toMedoid] = anyPointMedoids(job, D, owner, clusters, landmarks(slots), toMedoid);
  end
  unreachable = mexdist_rho_warnings(name, job.D2, job.NN, job.rhoUsed, toMedoid, 'medoid');
  % Clusters numbered in the order of their first points.
  valid = ~isnan(clusters);
  [appearing, firstPoint] = unique(clusters(valid), 'first');
  [~, order] = sort(firstPoint);
  old = [appearing(order(:)'), setdiff(1:c, appearing)];
  number(old) = 1:c;
  clusters(valid) = number(clusters(valid));
  medoids = medoids(old);
end

function yes = isCount(value)
  yes = isnumeric(value) && isreal(value) && isscalar(value) && isfinite(value) && ...
        value == fix(value) && value >= 1;
end

% The squared rho-path distances from the L landmarks to every point,
% n-by-L, in two rounds of searches: half the landmarks uniformly, the rest
% weighted by the squared distance to the nearest landmark of the first
% round (the unreached points first). D holds the columns as the blocks
% the rounds gave ({first, second}), so that they are never copied into
% one matrix.
function [D, landmarks] = landmarkDistances(job, L, state)
  n = job.n;
  firstCount = ceil(L / 2);
  [landmarks, state] = drawUniform(n, firstCount, false(n, 1), state);
  D = {distances(1, landmarks)};
  if firstCount == L
    return;
  end
  nearest = min(D{1}, [], 2);
  taken = false(n, 1);
  taken(landmarks) = true;
  unreached = find(nearest == Inf & ~taken);
  count = L - firstCount;
  more = zeros(1, 0);
  if ~isempty(unreached)
    [picks, state] = drawUniform(numel(unreached), min(count, numel(unreached)), ...
                                 false(numel(unreached), 1), state);
    more = unreached(picks)';
    taken(more) = true;
  end
  weights = nearest .^ 2;
  weights(taken | nearest == Inf) = 0;
  [picks, state] = drawWeighted(weights, count - numel(more), taken, state); %#ok<ASGLU>
  more = [more, picks];
  D{2} = distances(firstCount + 1, more);
  landmarks = [landmarks, more];

  function E2 = distances(column, sources)
    E2 = mexdist_rho_sources(job, sources, sprintf('landmarks%d', column));
  end
end

% The columns COLUMNS of the blocks D, side by side.
function values = blockColumns(D, columns)
  values = zeros(size(D{1}, 1), numel(columns));
  start = 0;
  for b = 1:numel(D)
    inside = columns > start & columns <= start + size(D{b}, 2);
    values(:, inside) = D{b}(:, columns(inside) - start);
    start = start + size(D{b}, 2);
  end
end

% The rows ROWS of the blocks D, side by side.
function values = blockRows(D, rows)
  values = cell2mat(cellfun(@(block) block(rows, :), D, 'UniformOutput', false));
end

% min(D, [], 2) over the blocks D side by side: the earlier column wins a
% tie, and a row of Inf gives column 1.
function [value, column] = blockMin(D)
  value = Inf(size(D{1}, 1), 1);
  column = ones(size(value));
  start = 0;
  for b = 1:numel(D)
    [v, c] = min(D{b}, [], 2);
    better = v < value;
    value(better) = v(better);
    column(better) = c(better) + start;
    start = start + size(D{b}, 2);
  end
end

% COUNT distinct points of 1..n that are not TAKEN, uniformly.
function [picks, state] = drawUniform(n, count, taken, state)
  picks = zeros(1, count);
  for i = 1:count
    while true
      [u, state] = uniform(state);
      pick = min(n, floor(u * n) + 1);
      if ~taken(pick)
        break;
      end
    end
    taken(pick) = true;
    picks(i) = pick;
  end
end

% COUNT distinct points, each with probability in proportion to its
% weight; once the weights are spent, the points not taken uniformly.
function [picks, state] = drawWeighted(weights, count, taken, state)
  picks = zeros(1, 0);
  total = cumsum(weights);
  while numel(picks) < count && total(end) > 0
    [u, state] = uniform(state);
    pick = find(total >= u * total(end), 1);
    if taken(pick)
      % The sums still hold points taken since: drop them.
      total = cumsum(weights);
      continue;
    end
    taken(pick) = true;
    picks(end + 1) = pick; %#ok<AGROW>
    weights(pick) = 0;
  end
  [rest, state] = drawUniform(numel(weights), count - numel(picks), taken, state);
  picks = [picks, rest];
end

% The minimal standard generator: a value in (0, 1).
function [u, state] = uniform(state)
  state = mod(16807 * state, 2147483647);
  u = state / 2147483647;
end

% k-medoids over the landmarks, each weighing WEIGHTS(l) points: M(i, j)
% the distance between landmarks i and j. A greedy start (each medoid the
% landmark that lowers the cost most), then swaps of a medoid for another
% landmark, taken as soon as one lowers the cost, until none does. Pairs
% that no path joins cost a penalty above any sum of real distances.
function slots = weightedMedoids(M, weights, c)
  L = size(M, 1);
  finite = M(M < Inf);
  penalty = 2 * (sum(weights) + 1) * max([finite(:); 1]);
  M(M == Inf) = penalty;
  [~, slots] = min(weights' * M);
  dn = M(:, slots);
  for t = 2:c
    gain = weights' * max(bsxfun(@minus, dn, M), 0);
    gain(slots) = -Inf;
    [~, best] = max(gain);
    slots(t) = best;
    dn = min(dn, M(:, best));
  end
  tolerance = 1e-12 * max(weights' * dn, realmin);
  for pass = 1:100
    improved = false;
    [near, dn, ds] = nearestTwo(M(:, slots));
    for x = 1:L
      if any(slots == x)
        continue;
      end
      dx = M(:, x);
      kept = weights .* min(dx - dn, 0);
      lost = weights .* (min(dx, ds) - dn);
      delta = sum(kept) - accumarray(near, kept, [c 1]) + accumarray(near, lost, [c 1]);
      [change, slot] = min(delta);
      if change < -tolerance
        slots(slot) = x;
        [near, dn, ds] = nearestTwo(M(:, slots));
        improved = true;
      end
    end
    if ~improved
      break;
    end
  end
end

% For every row: the column of the smallest value, that value and the
% second smallest (Inf with one column).
function [near, dn, ds] = nearestTwo(columns)
  [dn, near] = min(columns, [], 2);
  if size(columns, 2) == 1
    ds = Inf(size(dn));
    return;
  end
  columns(sub2ind(size(columns), (1:size(columns, 1))', near)) = Inf;
  ds = min(columns, [], 2);
end

% Alternating steps over all points, every one a landmark: each to its
% nearest medoid, then each cluster's medoid the point of least sum of
% squared distances to its points; until the medoids stay (or 50 steps).
% Points that no medoid reaches are in no cluster (NaN).
function [clusters, slots, dm] = refine(D, slots)
  n = size(D{1}, 1);
  c = numel(slots);
  for step = 1:50
    [dm, clusters] = min(blockColumns(D, slots), [], 2);
    reached = find(dm < Inf);
    members = sparse(reached, clusters(reached), 1, n, c);
    % Sparse, so that no Inf of an unreachable pair meets a 0.
    sums = cell2mat(cellfun(@(block) full(members' * block), D, 'UniformOutput', false));
    [~, best] = min(sums, [], 2);
    best = best';
    empty = full(sum(members, 1)) == 0;
    best(empty) = slots(empty);
    if isequal(best, slots) || numel(unique(best)) < c
      break;
    end
    slots = best;
  end
  [clusters, dm] = nearestMedoid(D, slots);
end

% Each point's nearest of the landmarks SLOTS and its squared distance;
% NaN where none reaches the point.
function [clusters, dm] = nearestMedoid(D, slots)
  [dm, clusters] = min(blockColumns(D, slots), [], 2);
  clusters = clusters';
  clusters(dm == Inf) = NaN;
end

% Medoids among all points, not only the landmarks: for each cluster the
% point of least cost over the landmarks that own its points (each landmark
% counted for as many of them as it is the nearest landmark of), which is
% the cluster's sum of squared distances with every point moved to its
% nearest landmark. Those c points are searched (c sources) and become
% the medoids, every point with the nearest, when the exact cost falls
% (fewer points unreached, or a lower sum).
function [clusters, medoids, toMedoid] = anyPointMedoids(job, D, owner, clusters, medoids, toMedoid)
  c = numel(medoids);
  inCluster = ~isnan(clusters(:)) & owner > 0;
  counts = sparse(owner(inCluster), clusters(inCluster)', 1, sum(cellfun(@(block) size(block, 2), D)), c);
  % The counts sparse, so that no Inf meets a count of 0.
  cost = zeros(job.n, c);
  start = 0;
  for b = 1:numel(D)
    cost = cost + D{b} * counts(start + (1:size(D{b}, 2)), :);
    start = start + size(D{b}, 2);
  end
  [least, candidates] = min(cost, [], 1);
  cost = [];
  % A cluster that holds no counted point, or that no point reaches at a
  % finite cost, keeps its medoid; c points as candidates, or none.
  keep = least == Inf | full(sum(counts, 1)) == 0;
  candidates(keep) = medoids(keep);
  if isequal(candidates, medoids) || numel(unique(candidates)) < c
    return;
  end
  E2 = mexdist_rho_sources(job, candidates, 'medoids');
  [nearer, assigned] = min(E2, [], 2);
  E2 = [];
  if lowerCost(nearer, toMedoid)
    medoids = candidates;
    toMedoid = nearer;
    clusters = assigned';
    clusters(nearer == Inf) = NaN;
  end
end

% Whether the squared distances NEW to the nearest medoid cost less than
% OLD: fewer points unreached, or as many and a lower sum.
function lower = lowerCost(new, old)
  lostNew = sum(new == Inf);
  lostOld = sum(old == Inf);
  lower = lostNew < lostOld || (lostNew == lostOld && sum(new(new < Inf)) < sum(old(old < Inf)));
end
