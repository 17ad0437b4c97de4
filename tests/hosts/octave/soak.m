function status = soak(distDir, callCount)
% SOAK  One Octave process calls the modules of DIST_DIR CALL_COUNT times
% (100000 by default), valid and refused calls of all three mixed, and
% checks every call:
%   - a valid call prints what it should and returns its expected outputs
%     bit for bit (or, for the exponential rule, within 1e-12 of a closed
%     form on the first call); inputs without a known answer must give on
%     every call exactly what they gave on their first, since a module keeps
%     nothing from one call to the next;
%   - a refused call prints its message and raises its error, as Octave
%     shows them.
% The resident memory after the first 1000 calls and at the end is printed;
% growth by more than 5 MB fails. Returns 0 when everything passed, 1
% otherwise.
  if nargin < 2
    callCount = 100000;
  end
  baselineCall = 1000;
  allowedGrowthKb = 5 * 1024;

  addpath(distDir);
  failures = {};
  for m = {'tamsellConn', 'brevane5', 'brevane'}
    where = which(m{1});
    if ~strcmp(where, fullfile(distDir, [m{1} '.mex']))
      failures{end + 1} = sprintf('%s resolves to "%s"', m{1}, where); %#ok<AGROW>
    end
  end
  if ~isempty(failures)
    status = report(failures, numel(failures));
    return;
  end

  kinds = [graph_calls(), image_calls('brevane5'), image_calls('brevane')];
  schedule = call_schedule(kinds, callCount);

  failureCount = 0;
  refusedCount = 0;
  baselineKb = NaN;
  started = tic;
  for call = 1:callCount
    i = schedule(call);
    kind = kinds(i);
    [printed, message, outputs] = call_module(kind.module, kind.nout, kind.args);
    [problem, kinds(i).seen] = check_call(kind, printed, message, outputs);
    refusedCount = refusedCount + ~isempty(kind.error);
    if ~isempty(problem)
      failureCount = failureCount + 1;
      % Keep the first few in full; the count tells the rest.
      if numel(failures) < 20
        failures{end + 1} = sprintf('call %d, %s / %s: %s', call, kind.module, kind.name, problem); %#ok<AGROW>
      end
    end
    if call == baselineCall
      baselineKb = resident_kb();
      mismatches = cross_checks(kinds);
      failures = [failures, mismatches]; %#ok<AGROW>
      failureCount = failureCount + numel(mismatches);
    end
    if mod(call, 20000) == 0
      fprintf('soak: %d calls, RSS %d kB, %.1f s\n', call, resident_kb(), toc(started));
    end
  end
  elapsed = toc(started);
  endKb = resident_kb();

  fprintf('soak: RSS after %d calls: %d kB\n', baselineCall, baselineKb);
  fprintf('soak: RSS at the end: %d kB\n', endKb);
  fprintf('soak: RSS difference: %+d kB (at most %d kB allowed)\n', endKb - baselineKb, allowedGrowthKb);
  fprintf('soak: %d calls, %d valid, %d refused, %d kinds of call, %.1f s\n', ...
          callCount, callCount - refusedCount, refusedCount, numel(kinds), elapsed);
  if endKb - baselineKb > allowedGrowthKb
    failureCount = failureCount + 1;
    failures{end + 1} = sprintf('resident memory grew by %d kB between call %d and the end', ...
                                endKb - baselineKb, baselineCall);
  end
  status = report(failures, failureCount);
end

function status = report(failures, failureCount)
  for i = 1:numel(failures)
    fprintf('FAIL %s\n', failures{i});
  end
  fprintf('soak: %d failures\n', failureCount);
  status = failureCount ~= 0;
end

% VmRSS of this process, in kB.
function kb = resident_kb()
  found = regexp(fileread('/proc/self/status'), 'VmRSS:\s*(\d+)\s*kB', 'tokens', 'once');
  kb = str2double(found{1});
end

% Every kind once, in table order, so that each has its first result before
% the memory baseline; then a fixed pseudo-random mix in which each kind
% comes up in proportion to its weight.
function schedule = call_schedule(kinds, callCount)
  pool = repelem(1:numel(kinds), [kinds.weight]);
  rand('twister', 20240);
  rest = pool(randi(numel(pool), 1, max(callCount - numel(kinds), 0)));
  schedule = [1:numel(kinds), rest];
  schedule = schedule(1:callCount);
end

% One kind of call: OUTPUTS is the known answer ({} for none), within
% TOLERANCE (relative; 0 means bit for bit); SEEN is what the first call
% gave. RAISED is the error as Octave shows it, '' for a valid call.
function kind = make_kind(name, module, nout, args, printed, raised, outputs, tolerance, weight)
  kind = struct('name', name, 'module', module, 'nout', nout, 'args', {args}, ...
                'printed', printed, 'error', raised, 'outputs', {outputs}, ...
                'tolerance', tolerance, 'weight', weight, 'seen', {{}});
end

function kind = valid(name, module, nout, args, outputs, tolerance, weight)
  kind = make_kind(name, module, nout, args, '', '', outputs, tolerance, weight);
end

function kind = refused(name, module, nout, args, printed, raised, weight)
  kind = make_kind(name, module, nout, args, printed, raised, {}, 0, weight);
end

function [problem, seen] = check_call(kind, printed, message, outputs)
  problem = '';
  seen = kind.seen;
  if ~strcmp(message, kind.error)
    problem = sprintf('error "%s", expected "%s"', message, kind.error);
  elseif ~strcmp(printed, kind.printed)
    problem = sprintf('printed "%s", expected "%s"', printed, kind.printed);
  elseif isempty(kind.error)
    if numel(outputs) ~= max(kind.nout, 1)
      problem = sprintf('%d outputs', numel(outputs));
    elseif isempty(seen)
      if ~isempty(kind.outputs)
        problem = compare_outputs(outputs, kind.outputs, kind.tolerance, 'the known answer');
      else
        problem = compare_outputs(outputs, outputs, 0, '');
      end
      seen = outputs;
    else
      problem = compare_outputs(outputs, seen, 0, 'the first call');
    end
  end
end

function problem = compare_outputs(got, want, tolerance, what)
  problem = '';
  for k = 1:numel(got)
    g = got{k};
    w = want{k};
    if ~isa(g, 'double') || ~isreal(g) || issparse(g) || ~isequal(size(g), size(w))
      problem = sprintf('output %d is not a real double matrix of size %s', k, mat2str(size(w)));
    elseif tolerance == 0
      differing = nnz(typecast(g(:), 'uint64') ~= typecast(w(:), 'uint64'));
      if differing ~= 0
        problem = sprintf('output %d differs from %s in %d elements', k, what, differing);
      end
    elseif ~(max(abs(g(:) - w(:)) ./ max(abs(w(:)), realmin)) <= tolerance)
      problem = sprintf('output %d is farther than %g from %s', k, tolerance, what);
    end
    if ~isempty(problem)
      return;
    end
  end
end

% In Octave brevane computes in plain double like brevane5, so the two give
% the same bits on the same inputs.
function failures = cross_checks(kinds)
  failures = {};
  names = {kinds.name};
  modules = {kinds.module};
  for i = find(strcmp(modules, 'brevane'))
    j = find(strcmp(modules, 'brevane5') & strcmp(names, kinds(i).name));
    if isempty(kinds(i).error) && ~isempty(kinds(j).seen)
      problem = compare_outputs(kinds(i).seen, kinds(j).seen, 0, 'brevane5');
      if ~isempty(problem)
        failures{end + 1} = sprintf('brevane / %s: %s', kinds(i).name, problem); %#ok<AGROW>
      end
    end
  end
end

function kinds = graph_calls()
  nl = sprintf('\n');
  U = 'tamsellConn: USAGE: [ E2 ] = tamsell( D2, NN, subset, [rho=2] )';
  help = ['Calculate squared rho-path distances of a set of points to a subset on a ' ...
          'nearest neighbor graph.' nl 'Part of mexdist, written by the mexdist developers.' nl];

  % Three nodes: 1-2 at d = 4, 2-3 at d = 9, 1-3 at d = 20, from node 1.
  % Summed, the direct edge to node 3 (sqrt(20) < 2 + 3) wins and comes back
  % as sqrt(20)^2; under the longest-edge rule the way through node 2 wins.
  D3 = [0 4 20; 4 0 9; 20 9 0];
  % Four points on a line at 0, 1, 2 and 4, no edge between the first and
  % the last, sources 1 and 4; node 3 is as near to both, the first wins.
  D4 = [0 1 4 Inf; 1 0 1 9; 4 1 0 4; Inf 9 4 0];

  % A 200-node chain as neighbour lists, unit edges; the end nodes list
  % themselves with no edge (Inf) as their missing neighbour. From nodes 1
  % and 200 a node at h steps lies at h^2 summed and at
  % (log(1 + h (e^2 - 1)) / 2)^2 under rho = 2; nodes 1..100 are nearer to
  % node 1, and node i's count is the number of nodes beyond it on its side.
  n = 200;
  node = 1:n;
  chainNN = int32([max(node - 1, 1); min(node + 1, n)]);
  chainD2 = ones(2, n);
  chainD2(1, 1) = Inf;
  chainD2(2, n) = Inf;
  steps = [node' - 1, n - node'];
  chainCounts = [101 - (1:100), (101:200) - 100]';
  exponential = (log(1 + steps * (exp(2) - 1)) / 2) .^ 2;

  % Random-looking inputs: a full matrix with missing edges (Inf and NaN),
  % asymmetric, and a 200-node nearest-neighbour graph of random points.
  rand('twister', 7);
  fullD2 = 10 * rand(40) .^ 2;
  fullD2(rand(40) < 0.3) = Inf;
  fullD2(rand(40) < 0.05) = NaN;
  fullD2(1:41:end) = 0;
  fullSubset = [3 17 29.7 40 3];
  [knnD2, knnNN] = neighbour_graph(rand(2, 200), 8);
  knnSubset = randperm(200, 25);
  [bigD2, bigNN] = neighbour_graph(rand(3, 1500), 10);
  bigSubset = randperm(1500, 60);

  badNN = chainNN;
  badNN(2, 150) = 201;
  S = [1 3];
  kinds = [
    valid('worked three nodes, summed', 'tamsellConn', 2, {D3, [], 1, 0}, ...
          {[0; 4; 20.000000000000004], [3; 1; 1]}, 0, 40)
    valid('worked three nodes, longest edge', 'tamsellConn', 2, {D3, [], 1, Inf}, ...
          {[0; 4; 9], [3; 2; 1]}, 0, 40)
    valid('worked four points', 'tamsellConn', 2, {D4, [], [1 4], 0}, ...
          {[0 16; 1 9; 4 4; 16 0], [3; 1; 1; 1]}, 0, 40)
    make_kind('help mode', 'tamsellConn', 2, {}, help, '', {NaN, NaN}, 0, 10)
    valid('chain, summed', 'tamsellConn', 2, {chainD2, chainNN, [1 200], 0}, ...
          {steps .^ 2, chainCounts}, 0, 10)
    valid('chain, rho = 2 by default', 'tamsellConn', 2, {chainD2, chainNN, [1 200]}, ...
          {exponential, chainCounts}, 1e-12, 10)
    valid('chain, longest edge', 'tamsellConn', 2, {chainD2, chainNN, 1, Inf}, ...
          {[0; ones(n - 1, 1)], (n:-1:1)'}, 0, 10)
    valid('random full matrix, summed', 'tamsellConn', 2, {fullD2, [], fullSubset, 0}, {}, 0, 20)
    valid('random full matrix, rho = 0.7', 'tamsellConn', 2, {fullD2, [], fullSubset, 0.7}, {}, 0, 20)
    valid('random full matrix, longest edge', 'tamsellConn', 2, {fullD2, [], fullSubset, Inf}, {}, 0, 20)
    valid('random 200-node graph, rho = 2', 'tamsellConn', 2, {knnD2, knnNN, knnSubset}, {}, 0, 30)
    valid('random 200-node graph, longest edge', 'tamsellConn', 2, {knnD2, knnNN, knnSubset, Inf}, {}, 0, 30)
    valid('random 1500-node graph, rho = 3', 'tamsellConn', 2, {bigD2, bigNN, bigSubset, 3}, {}, 0, 20)

    refused('one output', 'tamsellConn', 1, {D3, [], S}, '', U, 10)
    refused('no outputs', 'tamsellConn', 0, {D3, [], S}, '', U, 10)
    refused('three outputs', 'tamsellConn', 3, {D3, [], S}, '', U, 10)
    refused('five inputs', 'tamsellConn', 2, {D3, [], S, 2, 2}, '', U, 10)
    refused('non-square D2 without NN', 'tamsellConn', 2, {ones(2, 3), [], S}, ...
            ['Since no ''NN'' is given, ''D2'' must be square.' nl], U, 20)
    refused('double NN', 'tamsellConn', 2, {chainD2, double(chainNN), S}, ...
            ['''NN'' must be an integer (INT32) matrix.' nl], U, 10)
    refused('NN of another size', 'tamsellConn', 2, {chainD2, chainNN(:, 1:end - 1), S}, ...
            ['''NN'' and ''D2'' must be of the same size.' nl], U, 10)
    refused('single D2', 'tamsellConn', 2, {single(D3), [], S}, ...
            ['''D2'' and ''subset'' must be double matrices.' nl], U, 10)
    refused('logical subset', 'tamsellConn', 2, {D3, [], logical(S)}, ...
            ['''D2'' and ''subset'' must be double matrices.' nl], U, 10)
    refused('subset as a column', 'tamsellConn', 2, {D3, [], S'}, ...
            ['''subset'' must be a row vector.' nl], U, 10)
    refused('negative rho', 'tamsellConn', 2, {D3, [], S, -1}, ...
            ['''rho'' must be non-negative.' nl], U, 10)
    refused('subset beyond the chain', 'tamsellConn', 2, {chainD2, chainNN, [1 201]}, '', ...
            'tamsellConn: Element of ''subset'' out of range.', 10)
    refused('subset element 0', 'tamsellConn', 2, {D3, [], [1 0]}, '', ...
            'tamsellConn: Element of ''subset'' out of range.', 10)
    refused('NN element beyond the chain', 'tamsellConn', 2, {chainD2, badNN, 1}, '', ...
            'tamsellConn: Element of ''NN'' out of range.', 10)
  ]';
end

function kinds = image_calls(name)
  nl = sprintf('\n');
  U = sprintf('%s: USAGE: dist = %s( featA, featB, countA, countB, rows, cols, radius )', name, name);

  % Two pixels (rows 2, cols 1), feature 1 only. A = [0; 1] against
  % B = [1; 1]: the first pixel of A finds nothing nearer than 1; the other
  % way round every pixel of B matches the second pixel of A exactly.
  A = zeros(2, 1, 1, 18);
  A(:, 1, 1, 1) = [0; 1];
  B = zeros(2, 1, 1, 18);
  B(:, 1, 1, 1) = [1; 1];
  AB = cat(3, A, B);

  rand('twister', 11);
  smallA = rand(7, 5, 4, 18);
  smallB = rand(7, 5, 3, 18);
  largeA = rand(16, 16, 6, 18);
  largeB = rand(16, 16, 5, 18);

  F = zeros(36, 1);
  sizes = ['''countA'', ''countB'', ''rows'' and ''cols'' must lie from 0 to 2^31 - 1.' nl];
  kinds = [
    valid('worked A to B', name, 1, {A, B, 1, 1, 2, 1, 1}, {1}, 0, 40)
    valid('worked B to A', name, 1, {B, A, 1, 1, 2, 1, 1}, {0}, 0, 40)
    valid('worked two images', name, 1, {AB, AB, 2, 2, 2, 1, 1}, {[0 1; 0 0]}, 0, 20)
    valid('worked without outputs', name, 0, {A, B, 1, 1, 2, 1, 1}, {1}, 0, 10)
    valid('random 7x5 images, radius 2', name, 1, {smallA, smallB, 4, 3, 7, 5, 2}, {}, 0, 20)
    valid('random 7x5 images, radius 0', name, 1, {smallA, smallB, 4, 3, 7, 5, 0}, {}, 0, 10)
    valid('random 16x16 images, radius 3', name, 1, {largeA, largeB, 6, 5, 16, 16, 3}, {}, 0, 30)

    refused('six inputs', name, 1, {F, F, 1, 1, 2, 1}, '', U, 10)
    refused('two outputs', name, 2, {F, F, 1, 1, 2, 1, 1}, '', U, 10)
    refused('single featA', name, 1, {single(F), F, 1, 1, 2, 1, 1}, ...
            ['All inputs must be double matrices.' nl], U, 10)
    refused('int32 radius', name, 1, {F, F, 1, 1, 2, 1, int32(1)}, ...
            ['All inputs must be double matrices.' nl], U, 10)
    refused('empty cols', name, 1, {F, F, 1, 1, 2, [], 1}, ...
            ['''countA'', ''countB'', ''rows'', ''cols'' and ''radius'' must not be empty.' nl], U, 10)
    refused('negative countA', name, 1, {F, F, -1, 1, 2, 1, 1}, sizes, U, 10)
    refused('countB of 2^31', name, 1, {F, F, 1, 2^31, 2, 1, 1}, sizes, U, 10)
    refused('featB one value short', name, 1, {largeA, largeB(1:end - 1), 6, 5, 16, 16, 3}, ...
            ['''featA'' and ''featB'' must hold 18 x rows x cols x count values.' nl], U, 10)
  ]';
end

% The K nearest other points of each column of POINTS, as neighbour lists.
function [D2, NN] = neighbour_graph(points, k)
  n = columns(points);
  squared = sum(points .^ 2, 1);
  between = squared' + squared - 2 * (points' * points);
  between(1:n + 1:end) = Inf;
  [sorted, order] = sort(between, 1);
  D2 = max(sorted(1:k, :), 0);
  NN = int32(order(1:k, :));
end
