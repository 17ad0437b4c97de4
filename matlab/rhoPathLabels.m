function [labels, dist, unreachable] = rhoPathLabels(X, labels, varargin)
%RHOPATHLABELS  Labels from a few labelled points, by the rho-path distance.
%   [labels, dist] = rhoPathLabels(X, labels)
%   [labels, dist, unreachable] = rhoPathLabels(X, labels, Name, Value, ...)
%
%   Semi-supervised labels: every unlabelled point takes the label of its
%   nearest labelled point under the rho-path distance on the
%   k-nearest-neighbour graph of X, so that labels spread along the data
%   and stop at the gaps between clusters.
%
%   Inputs
%     X       the points, one per column: a d-by-n real double or single
%             matrix of finite values (knnGraph's X).
%     labels  n labels, one per point: numbers with NaN for the unlabelled
%             points, or a cell of strings with '' for them. At least two
%             different labels must be given.
%
%   Outputs
%     labels  every point's label, of the class and shape given: its own
%             for a labelled point, that of its nearest labelled point
%             otherwise (the lower point number among equally near ones);
%             NaN (or '') where no labelled point reaches the point.
%     dist    n-by-1: the rho-path distance (not squared) to that point,
%             0 for the labelled points, Inf where none reaches.
%     unreachable  the numbers of the points that no labelled point
%             reaches (a column), of which a warning with the identifier
%             rhoPathLabels:unreachable tells.
%
%   The labelled points are the sources of RHOPATHDISTANCES on the graph
%   knnGraph(X, K, 'Symmetric', true), at most 64 at a time, each batch's
%   columns folded into the nearest so far: memory about 8 n (k + 64)
%   bytes besides X, never an n-by-n matrix. Where the exponential rule
%   drops edges by overflow, the warning rhoPathLabels:overflow says so.
%
%   Options (name-value pairs, names in any case)
%     'K'          neighbours per point (10).
%     'Rho'        the path-cost parameter (3): 0 sums the steps' lengths,
%                  Inf takes the longest step, values between move from
%                  one to the other.
%     'RhoScale'   the unit of rho: 'median' (the default), one over the
%                  graph's median edge length, so that a rho means the same
%                  on data of any scale; 'none': one over X's own unit; or
%                  a length of your own.
%     'Symmetric'  true (the default): each point's list is joined by the
%                  points that list it; false: the directed lists, where a
%                  point that no one lists is unreachable.
%     'Threads', 'Progress', 'PieceSize', 'Cluster', 'Timeout',
%     'Checkpoint', 'Slurm'  those of RHOPATHDISTANCES, for its searches:
%                  progress shows on long jobs, Ctrl-C stops them.
%
%   Example: two noisy rings, one labelled point on each; every point of a
%   ring takes its label.
%     t = 2 * pi * (1:200) / 200;
%     X = [cos(t), 3 * cos(t); sin(t), 3 * sin(t)] + 0.05 * randn(2, 400);
%     given = NaN(1, 400);  given(1) = 1;  given(201) = 2;
%     labels = rhoPathLabels(X, given);
%     isequal(labels, [ones(1, 200), 2 * ones(1, 200)])   % 1
%
%   See also RHOPATHCLUSTERS, RHOPATHDISTANCES, KNNGRAPH, TAMSELLCONN.

  name = 'rhoPathLabels';
  if nargin < 2
    error([name ':usage'], '%s: usage: [labels, dist] = rhoPathLabels(X, labels, Name, Value, ...)', name);
  end
  [given, classes] = labelledPoints(name, labels, size(X, 2));
  job = mexdist_rho_graph(name, X, varargin);
  n = job.n;
  sources = find(given)';
  best = Inf(n, 1);
  nearest = zeros(n, 1);
  batch = 64;
  for first = 1:batch:numel(sources)
    columns = sources(first:min(first + batch - 1, end));
    E2 = mexdist_rho_sources(job, columns, sprintf('sources%d', first));
    [value, column] = min(E2, [], 2);
    E2 = [];
    % Strictly nearer only: among equally near points the earlier wins.
    nearer = value < best;
    best(nearer) = value(nearer);
    nearest(nearer) = columns(column(nearer));
  end
  unreachable = mexdist_rho_warnings(name, job.D2, job.NN, job.rhoUsed, best, 'labelled point');
  dist = sqrt(best);
  nearest(given) = find(given);
  dist(given) = 0;
  reached = nearest > 0;
  if iscell(labels)
    taken = repmat({''}, size(labels));
  else
    taken = NaN(size(labels));
  end
  taken(reached) = labels(nearest(reached));
  labels = taken;
end

% Which points carry a label, and the classes given; the errors of LABELS.
function [given, classes] = labelledPoints(name, labels, n)
  if iscell(labels)
    if ~all(cellfun(@(label) ischar(label) && size(label, 1) <= 1, labels(:)))
      error([name ':labels'], '%s: a cell of labels must hold strings ('''' for no label).', name);
    end
    given = ~cellfun(@isempty, labels(:));
    classes = unique(labels(given));
  elseif (isnumeric(labels) || islogical(labels)) && isreal(labels)
    given = ~isnan(double(labels(:)));
    classes = unique(labels(given));
  else
    error([name ':labels'], '%s: labels must be numbers (NaN for no label) or a cell of strings.', name);
  end
  if ~isvector(labels) || numel(labels) ~= n
    error([name ':labels'], '%s: labels must hold one label per point: %d, not %d.', name, n, ...
          numel(labels));
  end
  if numel(classes) < 2
    error([name ':labels'], '%s: at least two different labels must be given, not %d.', name, ...
          numel(classes));
  end
end
