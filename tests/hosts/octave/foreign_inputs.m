function status = foreign_inputs(distDir, target)
% FOREIGN_INPUTS  Every input of TARGET (a module of DIST_DIR, or
% 'mexdist_engine:<op>') replaced, one position at a time, by values of
% every kind: a function handle, cells, a struct, objects, sparse, logical,
% char, integer, single, complex and empty values. Each call must return or
% raise the module's own error; tamsellConn's refusals of values without
% data must be its position's class check; a result of the engine that no
% memory holds is its out-of-memory error, and rho-path tables of another
% graph or zeroed are its argument error. The case is printed before each
% call, so that a host that aborts shows which one (foreign_inputs.sh runs
% this in a fresh process per target). Returns 0 when all passed.
  addpath(distDir);
  values = {
    'function handle', @sin
    'cell', {1}
    'empty cell', {}
    'struct', struct('a', 1)
    'containers.Map object', containers.Map()
    'inputParser object', inputParser()
    'sparse', sparse([1 0; 0 1])
    'logical', true
    'char', 'ab'
    'int8', int8(1)
    'int32', int32([1 2])
    'single', single(2)
    'complex', 1 + 2i
    'empty', []
    'NaN', NaN
  };
  [module, op] = strtok(target, ':');
  op = op(2:end);
  [nout, args] = valid_call(module, op);
  failures = {};
  if isempty(op)
    [~, message] = call_it(module, nout, args);
  else
    [~, message] = call_it(module, nout, [{op}, args]);
  end
  if ~isempty(message)
    failures{end + 1} = sprintf('%s: the valid call failed: %s', target, message);
  end
  calls = 0;
  for position = 1:numel(args)
    for v = 1:size(values, 1)
      changed = args;
      changed{position} = values{v, 2};
      where = sprintf('%s input %d: %s', target, position, values{v, 1});
      fprintf('CASE %s\n', where);
      fflush(stdout);
      if isempty(op)
        [printed, message, id] = call_it(module, nout, changed);
      else
        [printed, message, id] = call_it(module, nout, [{op}, changed]);
      end
      calls = calls + 1;
      problem = judge(module, position, values{v, 1}, printed, message, id);
      if ~isempty(problem)
        failures{end + 1} = sprintf('%s: %s', where, problem); %#ok<AGROW>
      end
    end
  end
  if strcmp(op, 'rhopath')
    % Tables of another graph of the same size, or zeroed: refused.
    other = mexdist_engine('rhotables', args{1} + 1, args{2}, 2);
    zeroed = zeros(size(args{8}));
    for T = {other, zeroed}
      [~, message, id] = call_it(module, 1, [{op}, args(1:7), T]);
      if ~strcmp(id, 'mexdist_engine:argument') || isempty(strfind(message, "'T'"))
        failures{end + 1} = sprintf('tables not of this graph: error "%s" (identifier "%s")', message, id); %#ok<AGROW>
      end
    end
  end
  if strcmp(op, 'distortion')
    % A result no memory holds: the engine's out-of-memory error.
    [~, message, id] = call_it(module, 1, {op, [], [], 2^31 - 1, 2^31 - 1, 0, 0, 0, 1, 2^20, 1});
    if ~strcmp(id, 'mexdist_engine:outOfMemory')
      failures{end + 1} = sprintf('a 16 PB result: error "%s" (identifier "%s")', message, id);
    end
  end
  fprintf('%s: %d calls\n', target, calls);
  status = report_failures(['foreign inputs ' target], failures);
end

function [nout, args] = valid_call(module, op)
  F = zeros(72, 1);
  images = {F, F, 2, 2, 2, 1, 1};
  D2 = ones(2, 4);
  NN = int32([2 3 4 1; 4 1 2 3]);
  switch [module ':' op]
    case 'tamsellConn:'
      nout = 2; args = {[0 1 4; 1 0 1; 4 1 0], [], [1 3], 2};
    case {'brevane5:', 'brevane:'}
      nout = 1; args = images;
    case 'mexdist_engine:distortion'
      nout = 2; args = [images, {1, 2, 2}];
    case 'mexdist_engine:neighbours'
      nout = 3; args = [images, {1, 1, 2, 2}];
    case 'mexdist_engine:knn'
      nout = 3; args = {[0 1 4 2 3; 1 1 0 2 3], 2, 1, 5, 2, 10};
    case 'mexdist_engine:rhotables'
      nout = 1; args = {D2, NN, 2};
    case 'mexdist_engine:rhopath'
      nout = 2; args = {D2, NN, [1 3], 2, 1, 2, 2, mexdist_engine('rhotables', D2, NN, 2)};
    otherwise
      error('foreign_inputs: no valid call of %s', [module ':' op]);
  end
end

function [printed, message, id] = call_it(module, nout, args)
  f = str2func(module);
  message = '';
  id = '';
  outputs = cell(1, nout);
  printed = evalc('try, [outputs{1:nout}] = f(args{:}); catch err, message = err.message; id = err.identifier; end');
end

% '' when the outcome is one the module may give.
function problem = judge(module, position, kind, printed, message, id)
  problem = '';
  nl = sprintf('\n');
  noData = any(strcmp(kind, {'function handle', 'cell', 'struct', 'containers.Map object', ...
                             'inputParser object'}));
  switch module
    case 'tamsellConn'
      usage = 'tamsellConn: USAGE: [ E2 ] = tamsell( D2, NN, subset, [rho=2] )';
      if noData
        expected = {'''D2'' and ''subset'' must be double matrices.', ...
                    '''NN'' must be an integer (INT32) matrix.', ...
                    '''D2'' and ''subset'' must be double matrices.', ...
                    '''rho'' must be a real double value.'};
        if ~strcmp(printed, [expected{position} nl]) || ~strcmp(message, usage)
          problem = sprintf('printed "%s", error "%s"', printed, message);
        end
      elseif ~isempty(message) && ~strcmp(message, usage) && isempty(strfind(message, 'out of range'))
        problem = sprintf('error "%s"', message);
      end
    case {'brevane5', 'brevane'}
      usage = sprintf('%s: USAGE: dist = %s( featA, featB, countA, countB, rows, cols, radius )', ...
                      module, module);
      if ~isempty(message) && ~strcmp(message, usage)
        problem = sprintf('error "%s"', message);
      elseif noData && isempty(message)
        problem = 'accepted';
      end
    otherwise
      if ~isempty(message) && ~strncmp(id, 'mexdist_engine:', 15)
        problem = sprintf('error "%s" (identifier "%s")', message, id);
      elseif noData && isempty(message)
        problem = 'accepted';
      end
  end
end
