function [X, moon, state] = half_moons(countPerMoon, noise, state)
%HALF_MOONS  Two interleaved half-circles of points with Gaussian noise.
%   [X, moon, state] = half_moons(countPerMoon, noise, state): X is
%   2-by-(2*countPerMoon), points one per column (moon 1 first); moon(i) is
%   1 or 2; noise is the standard deviation added to each coordinate; state
%   is the generator state of demo_rand. Moon 1 is the upper half of the
%   unit circle, moon 2 the lower half of the unit circle around (1, 0.5).

  t = pi * (0:countPerMoon - 1) / (countPerMoon - 1);
  X = [cos(t), 1 - cos(t); sin(t), 0.5 - sin(t)];
  [jitter, state] = demo_rand(state, numel(X), 'normal');
  X = X + noise * reshape(jitter, size(X));
  moon = [ones(1, countPerMoon), 2 * ones(1, countPerMoon)];
end
