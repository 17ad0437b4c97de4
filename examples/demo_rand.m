function [values, state] = demo_rand(state, count, kind)
%DEMO_RAND  Pseudo-random numbers that are the same in MATLAB and Octave.
%   [values, state] = demo_rand(state, count, 'uniform') gives count values
%   in (0, 1) as a row; 'normal' gives standard normal values instead.
%   state is a whole number from 1 to 2^31 - 2; pass the returned state to
%   the next call. The built-in generators of the two hosts seed
%   differently, so the demo uses the minimal standard generator
%   x <- 16807 x mod (2^31 - 1), which is exact in double arithmetic.

  modulus = 2147483647;
  if strcmp(kind, 'normal')
    % Box-Muller: two uniform values give two normal ones.
    pairs = ceil(count / 2);
    [u, state] = demo_rand(state, 2 * pairs, 'uniform');
    radius = sqrt(-2 * log(u(1:pairs)));
    angle = 2 * pi * u(pairs + 1:end);
    values = [radius .* cos(angle), radius .* sin(angle)];
    values = values(1:count);
    return;
  end
  values = zeros(1, count);
  for i = 1:count
    state = mod(16807 * state, modulus);
    values(i) = state / modulus;
  end
end
