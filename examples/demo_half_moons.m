function demo_half_moons(outdir, countPerMoon)
%DEMO_HALF_MOONS  Rho-path distances on two noisy half-moons (tamsellConn).
%   Two labelled points sit at the tips where each moon reaches into the
%   other. For rho = 0, 1, 10 and Inf the demo prints how far each labelled
%   point is from its own moon compared with the other one; then the labels
%   that rhoPathLabels gives every point from those two, and the two
%   clusters of rhoPathClusters, each against the moons. It writes
%   half-moons.png to outdir: the distances, the labels and the clusters,
%   each point drawn as a circle (moon 1) or a triangle (moon 2).
%   demo_half_moons(outdir, countPerMoon) puts countPerMoon points on each
%   moon instead of 300.

  if nargin < 2
    countPerMoon = 300;
  end
  noise = 0.08;
  k = 15;            % neighbours per point; fewer leave stray points unreached
  % The rules depend on the edge lengths themselves (exp(rho * l)), not only
  % on their ratios: at this scale neighbour edges are about 0.1 to 0.3, so
  % rho = 1 is still close to the sum of the lengths and rho = 10 close to
  % the longest step.
  scale = 4;
  rhos = [0 1 10 Inf];

  [X, moon] = half_moons(countPerMoon, noise, 20240601);
  X = scale * X;
  % The labelled points: the points nearest the two inner tips, (1, 0) on
  % moon 1 and (0, 0.5) on moon 2.
  a = nearestPoint(X, scale * [1; 0], moon == 1);
  b = nearestPoint(X, scale * [0; 0.5], moon == 2);

  progress('[1/2] half-moons: %d points, %d-nearest-neighbour graph ...\n', numel(moon), k);
  [D2, NN] = knnGraph(X, k);

  progress('      mean distance from a and b to their own moon / to the other moon,\n');
  progress('      and the points nearer the labelled point of their own moon:\n');
  progress('      rho   own / other   nearer own\n');
  share = zeros(numel(moon), numel(rhos));
  for i = 1:numel(rhos)
    [E2, ~] = tamsellConn(D2, NN, [a b], rhos(i));   % the counts are not needed here
    if any(isinf(E2(:)))
      error('demo: %d points were not reached at rho = %g', sum(any(isinf(E2), 2)), rhos(i));
    end
    d = sqrt(E2);   % the rho-path distances themselves
    within = mean([d(moon == 1, 1); d(moon == 2, 2)]);
    across = mean([d(moon == 2, 1); d(moon == 1, 2)]);
    [~, nearer] = min(d, [], 2);
    correct = mean(nearer(:)' == moon);
    progress('  %7g   %11.3f   %8.1f %%\n', rhos(i), within / across, 100 * correct);
    share(:, i) = d(:, 1) ./ (d(:, 1) + d(:, 2));
  end

  % The same graph and rho = 10 on the scale of the data, as the two
  % functions take it by default: the graph's median edge length.
  given = NaN(1, numel(moon));
  given([a b]) = [1 2];
  options = {'K', k, 'Rho', 10, 'RhoScale', 'median'};
  labels = rhoPathLabels(X, given, options{:});
  clusters = rhoPathClusters(X, 2, options{:});
  progress('      rhoPathLabels from a and b: %.1f %% of the points on their own moon\n', ...
           100 * mean(labels == moon));
  progress('      rhoPathClusters, 2 clusters: %.1f %% of the points with their moon\n', ...
           100 * max(mean(clusters == moon), mean(clusters == 3 - moon)));

  file = fullfile(outdir, 'half-moons.png');
  plotShares(X, moon, share, rhos, a, b, labels, clusters, file);
  progress('      wrote %s\n', file);
end

function index = nearestPoint(X, target, allowed)
  candidates = find(allowed);
  [~, best] = min(sum(bsxfun(@minus, X(:, candidates), target) .^ 2, 1));
  index = candidates(best);
end

% One panel per rho: every point coloured by how its distance splits between
% the two labelled points: blue is nearer a, red nearer b, white halfway.
% Then the labels and the clusters. Circles are moon 1, triangles moon 2.
function plotShares(X, moon, share, rhos, a, b, labels, clusters, file)
  names = {'sum of steps', 'soft', 'soft', 'longest step'};
  h = figure('visible', 'off', 'position', [0 0 1500 580]);
  colormap(blueWhiteRed(64));
  panels = [num2cell(share, 1), {(labels' - 1) * 0.6 + 0.2, (clusters' - 1) * 0.6 + 0.2}];
  titles = [arrayfun(@(i) sprintf('rho = %g (%s)', rhos(i), names{i}), 1:numel(rhos), ...
                     'UniformOutput', false), ...
            {'rhoPathLabels from a and b (rho = 10 median)', 'rhoPathClusters, c = 2'}];
  for i = 1:numel(panels)
    subplot(2, 3, i);
    scatter(X(1, moon == 1), X(2, moon == 1), 20, panels{i}(moon == 1), 'o', 'filled');
    hold on;
    scatter(X(1, moon == 2), X(2, moon == 2), 24, panels{i}(moon == 2), '^', 'filled');
    if i ~= 6
      plot(X(1, [a b]), X(2, [a b]), 'k+', 'markersize', 14, 'linewidth', 3);
      text(X(1, a) + 0.3, X(2, a) - 0.4, 'a', 'fontsize', 14, 'fontweight', 'bold');
      text(X(1, b) - 0.7, X(2, b) + 0.4, 'b', 'fontsize', 14, 'fontweight', 'bold');
    end
    hold off;
    caxis([0.2 0.8]);   % beyond that the nearer point is plain anyway
    axis equal;
    axis([-5 9 -3 5]);
    title(titles{i}, 'fontsize', 11);
    if i <= numel(rhos)
      colourBar = colorbar;
      ylabel(colourBar, 'd_a / (d_a + d_b)');
    end
  end
  % A caption across the top.
  axes('position', [0 0.93 1 0.06], 'visible', 'off');
  text(0.5, 0.5, ['Rho-path distance d_a, d_b to the labelled points a (moon 1) and b (moon 2): ' ...
                  'blue = nearer a, red = nearer b; circles moon 1, triangles moon 2'], ...
       'horizontalalignment', 'center', 'fontsize', 12);
  print(h, file, '-dpng', '-r100');
  close(h);
end

% A diverging colour map: blue, white in the middle, red.
function map = blueWhiteRed(count)
  t = linspace(0, 1, count)';
  map = [min(1, 2 * t), 1 - abs(2 * t - 1), min(1, 2 - 2 * t)];
end
