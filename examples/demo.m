% The worked calls of the README, in Octave (make demo puts dist/octave on
% the path first).
printf('>> [E2, counts] = tamsellConn(D2, [], [1 4], 0)\n');
D2 = [0 1 4 Inf; 1 0 1 9; 4 1 0 4; Inf 9 4 0];  % points at 0, 1, 2, 4; no edge 1-4
[E2, counts] = tamsellConn(D2, [], [1 4], 0)

printf('>> dist = brevane5(featA, featA, 2, 2, 2, 1, 1)\n');
featA = zeros(2, 1, 2, 18);   % rows 2, cols 1, two images, 18 features
featA(:, :, 1, 1) = [0; 1];   % image 1: feature 1 is 0 and 1
featA(:, :, 2, 1) = [1; 1];   % image 2: feature 1 is 1 and 1
dist = brevane5(featA, featA, 2, 2, 2, 1, 1)
