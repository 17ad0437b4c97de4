%TAMSELLCONN  Squared rho-path distances from a subset of the nodes of a graph.
%   [E2, counts] = tamsellConn(D2, NN, subset, rho)
%   [E2, counts] = tamsellConn(D2, NN, subset)       uses rho = 2
%   Exactly two outputs are required. Called with no inputs it prints a
%   short help text and returns two NaN values: type [~, ~] = tamsellConn
%   for it, as tamsellConn alone or with one output gives the usage error.
%
%   Inputs
%     D2      squared edge lengths, real double. With NN = [] it is the full
%             n-by-n matrix and D2(r, u) is the edge from node u to node r
%             (Inf or NaN: no edge). Otherwise D2 is k-by-n and D2(r, u) is
%             the edge from node u to its r-th neighbour NN(r, u).
%     NN      [] for a full matrix, or a k-by-n int32 matrix of 1-based
%             neighbour numbers, the same size as D2.
%     subset  1-by-m row of source node numbers (truncated toward zero).
%     rho     path-cost parameter, a double of at least 0.
%
%   Outputs
%     E2      n-by-m: E2(i, j) is the squared rho-path distance from node
%             subset(j) to node i, Inf where no path leads.
%     counts  n-by-1: for each node, how many nodes reach their nearest
%             subset node along a path through it (its own path included).
%
%   Path-cost rules, for a path with edge lengths l = sqrt(D2):
%     rho = 0         the sum of the lengths
%     rho = Inf       the longest length on the path
%     0 < rho < Inf   log(1 + sum(exp(rho * l) - 1)) / rho
%   E2 holds the square of the cheapest path's cost under the chosen rule.
%
%   Example: four points on a line at 0, 1, 2 and 4, no edge between the
%   first and the last, sources 1 and 4, additive rule.
%     D2 = [0 1 4 Inf; 1 0 1 9; 4 1 0 4; Inf 9 4 0];
%     [E2, counts] = tamsellConn(D2, [], [1 4], 0)
%     % E2 = [0 16; 1 9; 4 4; 16 0], counts = [3; 1; 1; 1]
%
%   mexdist @VERSION@ (BSD 2-Clause License).
%
%   See also BREVANE5, BREVANE, MEXDIST_BUILD.
