function result = mexdist_run_pieces(job, options)
%MEXDIST_RUN_PIECES  Runs a job of distortionDistances or rhoPathDistances in pieces.
%   result = mexdist_run_pieces(job, options) computes the columns of the
%   result in pieces, on the engine the options choose, into one result
%   matrix allocated once. OPTIONS is the cell of name-value pairs the
%   driver was given. JOB has the fields
%     name     the driver's name, for messages
%     op       the engine's operation ('distortion', 'rhopath',
%              'neighbours', ...)
%     args     the engine's inputs before the column range (the job's data,
%              held once; pieces are ranges of columns into it)
%     rows     rows of the result
%     columns  columns of the result
%     bytes    bytes of the inputs
%     prepare  what makes the job's tables (mexdist_prepare), which every
%              piece reads (given after the threads), or {}; made once in
%              this process, once per Slurm task and once per server
%     describe name-value pairs that tell this job from another one (its
%              parameters), for a checkpoint folder
%     inputs   the inputs the result depends on, whose checksum the
%              checkpoint folder keeps
%     columnsPerThread  (optional) the columns a piece gives each thread
%              at least, where the engine shares work among them
%     inPlace  (optional) true where the operation also takes a budget and
%              the result, which it writes in place: in this process the
%              job then runs in calls of about 2 seconds into the result
%              itself, each keeping every thread busy to its end
%     madeInCall  (optional) the inputs that stand for prepare's tables
%              in a call that makes them itself (two empty planes for the
%              image neighbours): in this process the in-place calls then
%              take these, while making them costs a call at most 2 % of
%              its time (past that the tables are made once for the rest)
%     unitColumns  (optional) the columns a thread takes at a time in
%              those calls, where that is many (a block of queries): a
%              call then lasts at least 10 such units, up to 10 seconds
%   Each piece is mexdist_engine(op, args{:}, first, last, threads [,
%   tables]). The
%   pieces still to compute are a list (a row per piece: first and last
%   column), and every finished piece goes through storePiece, which puts
%   it into the result (and the checkpoint folder, if there is one) and
%   shows progress. With 'Cluster', 'slurm' and the Slurm setting Wait
%   false it returns the job folder at once (collectJob collects it). Users
%   call the drivers, not this function.
%
%   MEXDIST_DRIVER_OPTIONS reads the options and chooses the engine,
%   MEXDIST_PROGRESS shows the progress line.
%
%   See also DISTORTIONDISTANCES, RHOPATHDISTANCES, MEXDIST_PIECE_SIZE, COLLECTJOB.

  [opts, engine] = mexdist_driver_options(job.name, options);
  clock = tic;
  result = zeros(job.rows, job.columns);
  done = 0;
  printed = -Inf;
  if job.columns == 0
    return;
  end
  % The pieces a checkpoint folder holds already; the rest is computed in
  % the gaps between them.
  store = [];
  covered = false(1, job.columns);
  note = '';
  if ~isempty(opts.checkpoint)
    store = mexdist_checkpoint('open', opts.checkpoint, job.name, describe(job), ...
                               ceil(8.4 * job.rows * job.columns) + 4096);
    for k = 1:numel(store.firsts)
      result(:, store.firsts(k):store.lasts(k)) = store.blocks{k};
      covered(store.firsts(k):store.lasts(k)) = true;
    end
    store.blocks = {};
    done = sum(covered);
    if ~isempty(store.firsts)
      note = sprintf(' (%d pieces found in the checkpoint)', numel(store.firsts));
    end
    if done == job.columns
      return;
    end
  end
  before = done;
  inPlace = strcmp(engine.kind, 'threads') && isfield(job, 'inPlace') && job.inPlace;
  ownTables = inPlace && isfield(job, 'madeInCall');
  if ownTables
    % Each call makes its tables on its threads, which costs less than
    % this process's one thread allocating them for the job.
    after = job.madeInCall;
  else
    after = mexdist_prepare(job.prepare, job.args, engine.threads);
  end
  if inPlace && runInPlace()
    return;
  end

  % The first pieces run here, growing from one column a thread until one
  % takes 0.1 s or holds as much memory as a piece may; the engine's own
  % times of the last one (preparation and all) give the cost of a call and
  % of a column, which size the rest. Each is a piece of the result like
  % any other.
  pieceSize = opts.pieceSize;
  perColumn = [];
  % The memory a piece may hold (Octave holds its block twice while it
  % takes it over from the engine): a fiftieth of the inputs and the result,
  % or a column for each thread if that is more.
  most = max(engine.threads, floor((job.bytes + 8 * job.rows * job.columns) / 50 / max(8 * job.rows, 1)));
  % A job whose engine shares work among the columns of a thread (the
  % neighbour search: up to 32 queries share their bounds' pass over set
  % B) asks for that many columns a thread in every piece.
  least = 1;
  count = min(engine.threads, most);
  if isfield(job, 'columnsPerThread')
    least = min(job.columnsPerThread * engine.threads, most);
    count = least;
  end
  while isempty(pieceSize) && done < job.columns
    [first, last] = firstGap(covered, count);
    [block, seconds] = mexdist_engine(job.op, job.args{:}, first, last, engine.threads, after{:});
    storePiece(first, last, block);
    block = [];
    if seconds(2) >= 0.1 || done == job.columns || count >= most
      perColumn = max(seconds(2) - seconds(1), 1e-9) / (last - first + 1);
      pieceSize = max(least, mexdist_piece_size(perColumn, seconds(1), job.columns - done, ...
                                                engine.processes, most));
      if strcmp(engine.kind, 'slurm')
        % A Slurm task starts a session of its own and writes a file per
        % piece: pieces of about 30 seconds, at least four per task.
        pieceSize = max(pieceSize, min(round(30 / perColumn), ...
                                       ceil((job.columns - done) / (4 * engine.processes))));
      end
    end
    count = min(2 * count, most);
  end
  [firsts, lasts] = mexdist_checkpoint('gaps', covered, pieceSize);
  pieces = [firsts', lasts'];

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
    case 'slurm'
      % The tasks write the pieces into the job folder; this session waits
      % for them (or returns the folder) and reads them back.
      after = {};
      progress = @(covered, printed) mexdist_progress(job.name, clock, opts.progress, mean(covered), ...
                                                      printed, note, before / job.columns);
      result = mexdist_slurm('run', job, opts.slurm, store, pieces(:, 1)', pieces(:, 2)', progress, ...
                             opts.progress);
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

  % In this process, an operation that writes into the result itself runs
  % in calls of about 2 seconds (the engine's budget; longer where a call's
  % checks cost more than 2 % of that), whose threads take
  % the columns one by one from the call's range until the time is up: no
  % call waits for a piece's slowest column, no piece is copied back, and
  % progress and Ctrl-C are seen between calls. A piece is a gap between
  % the columns done, or, for a checkpoint folder or a 'PieceSize', a range
  % of that size (the columns of the first call without one), written
  % once it is whole. False, with nothing done, where the host gave the
  % engine a copy of the result (the mark put in it stays).
  function finished = runInPlace()
    finished = false;
    if job.rows == 0
      return;
    end
    budget = 2;
    mark = -1;    % no distance the engine writes is negative
    checked = false;
    span = opts.pieceSize;
    while done < job.columns
      if isempty(span)
        [from, upto] = firstGap(covered, job.columns);
      else
        [from, upto] = firstGap(covered, span);
      end
      at = from;
      while at <= upto
        if ~checked
          result(1, at) = mark;
        end
        callClock = tic;
        [got, callTimes] = mexdist_engine(job.op, job.args{:}, at, upto, engine.threads, after{:}, ...
                                          budget, result);
        % What a call costs beyond its work (the checks of the inputs and
        % tables) stays within 2 % of it: 50 times that, 2 to 20 seconds;
        % and where a thread's unit of work is long, at least 10 units (up
        % to 10 seconds), as the threads that finish first wait for the
        % last units at the end.
        unit = 0;
        if isfield(job, 'unitColumns') && got > 0
          unit = min(10 * job.unitColumns * callTimes(2) * engine.threads / got, 10);
        end
        budget = min(max([2, 50 * (toc(callClock) - callTimes(2)), unit]), 20);
        if ~checked
          if result(1, at) == mark
            result(1, at) = 0;
            return;
          end
          checked = true;
        end
        if ownTables && done + got < job.columns && callTimes(1) > 0.02 * budget
          % Tables that each call makes would cost more than 2 % of the next
          % call (one thread, large sets): made once for the rest instead.
          after = mexdist_prepare(job.prepare, job.args, engine.threads);
          ownTables = false;
        end
        if isempty(span) && ~isempty(store)
          % The first call sizes the checkpoint's pieces.
          span = got;
          upto = at + got - 1;
        end
        covered(at:at + got - 1) = true;
        done = done + got;
        at = at + got;
        printed = mexdist_progress(job.name, clock, opts.progress, done / job.columns, printed, ...
                                   note, before / job.columns);
      end
      if ~isempty(store)
        mexdist_checkpoint('write', store, from, upto, result(:, from:upto));
      end
    end
    finished = true;
  end

  % The one place every finished piece goes: into the result, in place,
  % into the checkpoint folder if there is one, and the progress line.
  function storePiece(first, last, block)
    result(:, first:last) = block;
    if ~isempty(store)
      mexdist_checkpoint('write', store, first, last, block);
    end
    covered(first:last) = true;
    done = done + (last - first + 1);
    printed = mexdist_progress(job.name, clock, opts.progress, done / job.columns, printed, note, ...
                               before / job.columns);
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
    % Each server keeps the job's inputs for the job: they travel once,
    % and every piece names them by a key.
    key = onServers(conns, patience, job.name, 'keep', {job.args, job.prepare});
    while next <= size(pieces, 1) || any(busy)
      for s = find(busy == 0)
        if next > size(pieces, 1)
          break;
        end
        talk(job.name, @() rfeval(@mexdist_piece, job.op, key, pieces(next, 1), pieces(next, 2), 0, 1, ...
                                  [], conns(s)));
        busy(s) = next;
        since(s) = toc(clock);
        next = next + 1;
      end
      for s = talk(job.name, @() select_sockets(conns, 0.5))
        answer = talk(job.name, @() precv(conns(s)));
        storePiece(pieces(busy(s), 1), pieces(busy(s), 2), takeValue(answer{1}));
        answer = [];
        busy(s) = 0;
      end
      late = find(busy ~= 0 & toc(clock) - since > patience);
      if ~isempty(late)
        noAnswer(job.name, late(1), patience);
      end
    end
    onServers(conns, patience, job.name, 'drop', key);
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

% The job's name-value pairs for the checkpoint folder.
function description = describe(job)
  description = [{'driver', job.name, 'format', 1, 'rows', job.rows, 'columns', job.columns}, ...
                 job.describe, {'inputs', mexdist_checkpoint('checksum', job.inputs{:})}];
end

% The first COUNT columns (or fewer) of the first gap.
function [first, last] = firstGap(covered, count)
  first = find(~covered, 1);
  last = first;
  while last < min(numel(covered), first + count - 1) && ~covered(last + 1)
    last = last + 1;
  end
end

% mexdist_piece('keep', key, args, prepare) on every server (the job's
% inputs, and what its pieces read, kept under a new key, which is
% returned; VALUE is {args, prepare}), or mexdist_piece('drop', key); each
% server's answer is awaited for PATIENCE seconds at most.
function key = onServers(conns, patience, name, op, value)
  if strcmp(op, 'keep')
    [~, key] = fileparts(tempname());
    args = [{key}, value];
  else
    key = value;
    args = {key};
  end
  for s = 1:numel(conns)
    talk(name, @() rfeval(@mexdist_piece, op, args{:}, 1, [], conns(s)));
  end
  waiting = true(1, numel(conns));
  clock = tic;
  while any(waiting)
    for s = talk(name, @() select_sockets(conns, 0.5))
      talk(name, @() precv(conns(s)));
      waiting(s) = false;
    end
    if any(waiting) && toc(clock) > patience
      noAnswer(name, find(waiting, 1), patience);
    end
  end
end

% A call of the parallel package; a server lost on the way (killed, its
% connection cut) is the driver's cluster error. Ctrl-C passes as it is.
function varargout = talk(name, call)
  try
    [varargout{1:nargout}] = call();
  catch err
    if strcmp(err.identifier, 'Octave:interrupt')
      rethrow(err);
    end
    error([name ':cluster'], '%s: a server of the cluster was lost (%s); the connections are closed.', ...
          name, err.message);
  end
end

function noAnswer(name, server, patience)
  error([name ':cluster'], ['%s: server %d gave no answer for %.0f s (stopped or ' ...
                            'cut off); the connections are closed.'], name, server, patience);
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
