function ari = adjusted_rand_index(a, b)
%ADJUSTED_RAND_INDEX  The adjusted Rand index of two partitions (Hubert and Arabie).
%   ari = adjusted_rand_index(a, b): a and b give each point's part (any
%   numbers; NaN counts as a part of its own for every such point).
  a = a(:);
  b = b(:);
  n = numel(a);
  lone = isnan(a) | isnan(b);
  [~, ~, a] = unique(a(~lone));
  [~, ~, b] = unique(b(~lone));
  table = accumarray([a, b], 1);
  pairs = @(x) sum(x(:) .* (x(:) - 1) / 2);
  both = pairs(table);
  rows = pairs(sum(table, 2));
  cols = pairs(sum(table, 1));
  total = n * (n - 1) / 2;
  expected = rows * cols / total;
  ari = (both - expected) / ((rows + cols) / 2 - expected);
end
