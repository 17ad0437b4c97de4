function result = mexdist_run_pieces(job, options)
%MEXDIST_RUN_PIECES  Runs a job of distortionDistances or rhoPathDistances in pieces.
%   result = mexdist_run_pieces(job, options) computes the columns of the
%   result in pieces, on the engine the options choose, into one result
%   matrix allocated once. OPTIONS is the cell of name-value pairs the
%   driver was given. JOB has the fields
%     name     the driver's name, for messages
%     op       the engine's operation, 'distortion' or 'rhopath'
%     args     the engine's inputs before the column range (the job's data,
%              held once; pieces are ranges of columns into it)
%     rows     rows of the result
%     columns  columns of the result
%     bytes    bytes of the inputs
%     prepare  the engine's inputs that make the job's tables, which the
%              pieces in this process read (given after the threads), or
%              {}; pieces elsewhere make their own
%   Each piece is mexdist_engine(op, args{:}, first, last, threads [,
%   tables]). The
%   pieces still to compute are a list (a row per piece: first and last
%   column), and every finished piece goes through storePiece, which puts
%   it into the result and shows progress. Users call the drivers, not this
%   function.
%
%   See also DISTORTIONDISTANCES, RHOPATHDISTANCES, MEXDIST_PIECE_SIZE.

  opts = parseOptions(job.name, options);
  engine = chooseEngine(opts);
  clock = tic;
  result = zeros(job.rows, job.columns);
  done = 0;
  printed = -Inf;
  if job.columns == 0
    return;
  end
  after = {};
  if ~isempty(job.prepare)
    after = {mexdist_engine(job.prepare{:})};
  end

  % The first pieces run here, growing from one column a thread until one
  % takes 0.1 s or holds as much memory as a piece may; the engine's own
  % times of the last one (preparation and all) give the cost of a call and
  % of a column, which size the rest. Each is a piece of the result like
  % any other.
  pieceSize = opts.pieceSize;
  perColumn = [];
  % The memory a piece may hold: a twentieth of the inputs and the result,
  % or a column for each thread if that is more.
  most = max(engine.threads, floor((job.bytes + 8 * job.rows * job.columns) / 20 / max(8 * job.rows, 1)));
  count = min(engine.threads, most);
  while isempty(pieceSize) && done < job.columns
    first = done + 1;
    last = min(done + count, job.columns);
    [block, seconds] = mexdist_engine(job.op, job.args{:}, first, last, engine.threads, after{:});
    storePiece(first, last, block);
    block = [];
    if seconds(2) >= 0.1 || done == job.columns || count >= most
      perColumn = max(seconds(2) - seconds(1), 1e-9) / (last - first + 1);
      pieceSize = mexdist_piece_size(perColumn, seconds(1), job.columns - done, engine.processes, most);
    end
    count = min(2 * count, most);
  end
  firsts = (done + 1:pieceSize:job.columns)';
  pieces = [firsts, min(firsts + pieceSize - 1, job.columns)];

  switch engine.kind
    case 'threads'
      for k = 1:size(pieces, 1)
        block = mexdist_engine(job.op, job.args{:}, pieces(k, 1), pieces(k, 2), engine.threads, ...
                               after{:});
        storePiece(pieces(k, 1), pieces(k, 2), block);
        block = [];
      end
    case 'cluster'
      after = {};
      runOnCluster(opts.cluster(engine.servers), pieces);
    case 'pool'
      % MATLAB: a round of pieces at a time over the pool's workers, each
      % on one thread; progress shows after each round.
      for start = 1:engine.processes:size(pieces, 1)
        batch = pieces(start:min(start + engine.processes - 1, end), :);
        blocks = runOnPool(job, batch);
        for k = 1:size(batch, 1)
          storePiece(batch(k, 1), batch(k, 2), takeValue(blocks{k}));
          blocks{k} = [];
        end
      end
  end

  % The one place every finished piece goes: into the result, in place,
  % and the progress line.
  function storePiece(first, last, block)
    result(:, first:last) = block;
    done = done + (last - first + 1);
    printed = showProgress(job.name, clock, opts.progress, done / job.columns, printed);
  end

  % Octave: the servers of a pconnect connection, one piece each at a time,
  % with all their cores; a piece is given to a server as soon as it is
  % free. A server that gives no answer for a long time (stopped, or cut
  % off) ends the job with an error, and Ctrl-C is seen between waits.
  % On any end but the normal one the connections are closed, as their
  % servers may still be sending.
  function runOnCluster(conns, pieces)
    servers = numel(conns);
    busy = zeros(1, servers);     % the piece each server computes, or 0
    since = zeros(1, servers);    % when it was given
    next = 1;
    % A handle object, so that the cleanup sees the state at its end.
    state = containers.Map({'finished'}, {false});
    closeOnError = onCleanup(@() closeUnlessFinished(conns, state));
    patience = opts.timeout;
    if isempty(patience)
      patience = max(60, 30 * expectedSeconds(pieces));
    end
    while next <= size(pieces, 1) || any(busy)
      for s = find(busy == 0)
        if next > size(pieces, 1)
          break;
        end
        rfeval(@mexdist_piece, job.op, job.args, pieces(next, 1), pieces(next, 2), 0, 1, [], conns(s));
        busy(s) = next;
        since(s) = toc(clock);
        next = next + 1;
      end
      for s = select_sockets(conns, 0.5)
        answer = precv(conns(s));
        storePiece(pieces(busy(s), 1), pieces(busy(s), 2), takeValue(answer{1}));
        answer = [];
        busy(s) = 0;
      end
      late = find(busy ~= 0 & toc(clock) - since > patience);
      if ~isempty(late)
        error([job.name ':cluster'], ['%s: server %d gave no answer for %.0f s (stopped or ' ...
                                      'cut off); the connections are closed.'], job.name, late(1), patience);
      end
    end
    state('finished') = true;
  end

  % The seconds a piece of the list should take on one process.
  function seconds = expectedSeconds(pieces)
    seconds = 2;
    if ~isempty(perColumn)
      seconds = max(pieces(:, 2) - pieces(:, 1) + 1) * perColumn;
    end
  end
end

function opts = parseOptions(name, options)
  opts = struct('threads', [], 'progress', [], 'pieceSize', [], 'cluster', [], 'timeout', []);
  if mod(numel(options), 2) ~= 0
    error([name ':option'], '%s: options come in name-value pairs.', name);
  end
  for i = 1:2:numel(options)
    option = options{i};
    value = options{i + 1};
    if ~ischar(option)
      option = '';
    end
    switch lower(option)
      case {'threads', 'workers'}
        if ~isCount(value)
          error([name ':option'], '%s: ''%s'' must be a positive integer.', name, option);
        end
        opts.threads = double(value);
      case 'piecesize'
        if ~isCount(value)
          error([name ':option'], '%s: ''PieceSize'' must be a positive integer.', name);
        end
        opts.pieceSize = double(value);
      case 'progress'
        if ~(islogical(value) || isnumeric(value)) || ~isscalar(value) || ~(value == 0 || value == 1)
          error([name ':option'], '%s: ''Progress'' must be true or false.', name);
        end
        opts.progress = logical(value);
      case 'timeout'
        if ~isnumeric(value) || ~isreal(value) || ~isscalar(value) || ~(value > 0)
          error([name ':option'], '%s: ''Timeout'' must be a positive number of seconds.', name);
        end
        opts.timeout = double(value);
      case 'cluster'
        if ~(isa(value, 'pconnections') || isa(value, 'parallel.Pool'))
          error([name ':option'], ['%s: ''Cluster'' must be a connection opened with pconnect ' ...
                                   '(Octave) or a parallel pool (MATLAB).'], name);
        end
        opts.cluster = value;
      otherwise
        error([name ':option'], ['%s: the options are ''Threads'' (or ''Workers''), ''Progress'', ' ...
                                 '''PieceSize'', ''Cluster'' and ''Timeout''.'], name);
    end
  end
end

function yes = isCount(value)
  yes = isnumeric(value) && isreal(value) && isscalar(value) && isfinite(value) && ...
        value == fix(value) && value >= 1;
end

% Threads in this process, all its cores unless fewer are asked for (more
% are not run: they would only share the same cores); or the servers of a
% cluster, each piece on all the cores of its server; or the workers of a
% MATLAB pool, each piece on one thread.
function engine = chooseEngine(opts)
  cores = mexdist_engine('cores');
  threads = cores;
  if ~isempty(opts.threads)
    threads = min(opts.threads, cores);
  end
  engine = struct('kind', 'threads', 'threads', threads, 'processes', 1);
  if isa(opts.cluster, 'pconnections')
    info = network_get_info(opts.cluster);
    engine.kind = 'cluster';
    engine.servers = find(~[info.local_machine]);
    engine.processes = numel(engine.servers);
  elseif ~isempty(opts.cluster)
    engine.kind = 'pool';
    engine.processes = opts.cluster.NumWorkers;
  end
end

function blocks = runOnPool(job, batch)
  blocks = cell(1, size(batch, 1));
  op = job.op;
  args = job.args;
  firsts = batch(:, 1);
  lasts = batch(:, 2);
  parfor k = 1:size(batch, 1)
    blocks{k} = mexdist_piece(op, args, firsts(k), lasts(k), 1);
  end
end

% A piece's block, or its error raised as it was raised in the piece.
function value = takeValue(piece)
  if ~isempty(piece.error)
    rethrow(piece.error);
  end
  value = piece.value;
end

function closeUnlessFinished(conns, state)
  if ~state('finished')
    sclose(conns);
  end
end

% The share of the work done, the time elapsed and the time left, on one
% line rewritten at most once a second and ended when the job is. Unasked,
% it shows once the job has run 3 seconds and looks like taking 6.
function printed = showProgress(name, clock, show, share, printed)
  elapsed = toc(clock);
  finished = share >= 1;
  if isempty(show)
    show = ~isinf(printed) || (elapsed >= 3 && elapsed / share >= 6);
  end
  if ~show || (elapsed - printed < 1 && ~(finished && ~isinf(printed)))
    return;
  end
  fprintf('\r%s: %3.0f%% of the work, %s elapsed, about %s left', name, 100 * share, ...
          clockText(elapsed), clockText(elapsed * (1 - share) / share));
  if finished
    fprintf('\n');
  end
  if exist('OCTAVE_VERSION', 'builtin') ~= 0
    fflush(stdout);
  end
  printed = elapsed;
end

function text = clockText(seconds)
  seconds = round(seconds);
  if seconds >= 3600
    text = sprintf('%d:%02d:%02d', floor(seconds / 3600), floor(mod(seconds, 3600) / 60), mod(seconds, 60));
  else
    text = sprintf('%d:%02d', floor(seconds / 60), mod(seconds, 60));
  end
end
