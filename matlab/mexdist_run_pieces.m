function result = mexdist_run_pieces(job, options)
%MEXDIST_RUN_PIECES  Runs a job of distortionDistances or rhoPathDistances in pieces.
%   result = mexdist_run_pieces(job, options) splits the columns of the
%   result into pieces, computes them on the engine the options choose and
%   puts them together. OPTIONS is the cell of name-value pairs the driver
%   was given. JOB has the fields
%     name       the driver's name, for messages
%     rows       rows of the result
%     columns    columns of the result: the pieces are ranges of them
%     shared     a cell of the data every piece needs
%     work       work(shared, args{:}) computes the columns of one piece
%     outputs    the number of outputs to ask of work (its first is kept)
%     pieceArgs  pieceArgs(first, last) gives args for columns first:last
%     describe   name-value pairs that tell this job from another one
%                (its parameters), for a checkpoint folder
%     inputs     a cell of the inputs the result depends on, whose
%                checksum the checkpoint folder keeps
%   With 'Cluster', 'slurm' and 'Wait', false in the 'Slurm' options it
%   returns the job's folder at once (collectJob collects it).
%   Users call the drivers, not this function.
%
%   See also DISTORTIONDISTANCES, RHOPATHDISTANCES, COLLECTJOB.

  opts = parseOptions(job.name, options);
  clock = tic;
  % Pieces already finished: those of the checkpoint folder, then the
  % measuring pieces; the rest is computed in the gaps between them.
  store = [];
  found = struct('firsts', zeros(1, 0), 'lasts', zeros(1, 0), 'blocks', {{}});
  if ~isempty(opts.checkpoint)
    store = mexdist_checkpoint('open', opts.checkpoint, job.name, describe(job), ...
                               ceil(8.4 * job.rows * job.columns) + 4096);
    found = struct('firsts', store.firsts, 'lasts', store.lasts, 'blocks', {store.blocks});
  end
  onDisk = numel(found.firsts);
  covered = mexdist_checkpoint('covered', found.firsts, found.lasts, job.columns);
  pieceSize = opts.pieceSize;
  if isempty(pieceSize) && ~all(covered)
    % Growing pieces in this session, at least two, until they took 0.1 s
    % (or the first took 1 s): the last two give the cost of a call and of
    % a column, which size the rest. Small jobs end here.
    measured = tic;
    count = 1;
    sizes = [];
    seconds = [];
    while ~all(covered) && (numel(sizes) < 2 || toc(measured) < 0.1) && ...
          ~(numel(sizes) == 1 && seconds(1) >= 1)
      [first, last] = firstGap(covered, count);
      started = tic;
      block = computeHere(job, first, last);
      seconds(end + 1) = toc(started); %#ok<AGROW>
      sizes(end + 1) = last - first + 1; %#ok<AGROW>
      found = keepPiece(found, store, first, last, block);
      covered(first:last) = true;
      count = 2 * count;
    end
  end
  if all(covered)
    result = assemble(job, found, [], {});
    return;
  end

  secondsLeft = [];
  if isempty(pieceSize)
    [perCall, perColumn] = costModel(sizes, seconds);
    secondsLeft = sum(~covered) * perColumn;
  end
  engine = chooseEngine(job.name, opts, secondsLeft);
  if strcmp(engine.kind, 'slurm') && isempty(opts.pieceSize)
    % Slurm tasks report after every piece: pieces of 1 to 60 seconds, at
    % least four per task where they are that short.
    engine.pieceSeconds = min(60, max(1, secondsLeft / (4 * engine.workers)));
  end
  if isempty(pieceSize)
    % In this session pieces of 4 seconds; on workers pieces of 0.25 to 2
    % seconds, at least four per worker when they are that short. Where a
    % call costs more than a column (the module prepares its shared data on
    % every call), pieces are long enough to keep that under 2 %, but no
    % longer than a worker's share. Their number is rounded to a multiple
    % of the workers, so that they all finish together.
    pieceSeconds = 4;
    if engine.workers > 1
      pieceSeconds = min(2, max(0.25, secondsLeft / (4 * engine.workers)));
    end
    pieceSeconds = min(max(pieceSeconds, 50 * perCall), max(pieceSeconds, secondsLeft / engine.workers));
    if isfield(engine, 'pieceSeconds')
      pieceSeconds = engine.pieceSeconds;
    end
    left = sum(~covered);
    pieces = round(left / max(1, round(pieceSeconds / perColumn)) / engine.workers) * engine.workers;
    pieceSize = ceil(left / max(engine.workers, pieces));
  end
  [firsts, lasts] = mexdist_checkpoint('gaps', covered, pieceSize);
  if numel(firsts) == 1 && ~strcmp(engine.kind, 'slurm')
    engine.kind = 'serial';
  end
  state = struct('name', job.name, 'clock', clock, 'show', opts.progress, ...
                 'columns', job.columns, 'before', sum(covered), 'sizes', lasts - firsts + 1, ...
                 'onDisk', onDisk, 'piecesBefore', numel(found.firsts), 'store', store, 'firsts', firsts, 'lasts', lasts);
  if strcmp(engine.kind, 'slurm')
    % The tasks write the pieces into the job folder; this session waits
    % for them (or returns the folder) and reads them back.
    planned = @(covered) find(arrayfun(@(k) all(covered(firsts(k):lasts(k))), 1:numel(firsts)));
    result = mexdist_slurm('run', job, opts.slurm, store, firsts, lasts, ...
                           @(covered, printed) showProgress(state, planned(covered), printed), opts.progress);
    return;
  end

  args = cell(1, numel(firsts));
  for k = 1:numel(firsts)
    args{k} = job.pieceArgs(firsts(k), lasts(k));
  end
  % The handle the workers get holds the shared data (on local workers the
  % name of a file that holds it), but not the pieces.
  work = job.work;
  outputs = job.outputs;
  shared = job.shared;
  if strcmp(engine.kind, 'local')
    % Local workers are new processes: through a pipe each of them would
    % get its own copy of the shared data from this session, one after
    % the other; from a file they read it side by side.
    shared = [tempname() '.mexdist'];
    removeFile = onCleanup(@() deleteFile(shared));
    saveShared(shared, job.shared);
  elseif strcmp(engine.kind, 'cluster')
    % Each server gets the shared data once per job, into a file its
    % processes read, instead of with every round of pieces.
    [shared, removeServerFiles] = sendToServers(opts.cluster, job.shared); %#ok<ASGLU>
  end
  piece = @(index, varargin) mexdist_piece(work, outputs, index, shared, varargin{:});
  merge = @(a, b) mergePieces(a, b, state);
  finished = struct('index', [], 'value', {{}}, 'error', {[]}, 'printed', -Inf, 'stored', true);
  switch engine.kind
    case 'serial'
      for k = 1:numel(firsts)
        finished = merge(finished, piece(k, args{k}{:}));
      end
    case 'local'
      stopWorkers = onCleanup(@() parcellfun_set_nproc(0));
      % Each result is merged, and its progress shown, as it arrives; the
      % first one merges with the second (there are at least two).
      columns = byArgument(args);
      finished = parcellfun(engine.workers, piece, num2cell(1:numel(firsts)), columns{:}, ...
                            'CumFunc', merge);
    case 'cluster'
      % A round gives every server process one piece.
      for start = 1:engine.workers:numel(firsts)
        ks = start:min(start + engine.workers - 1, numel(firsts));
        columns = byArgument(args(ks));
        pieces = netcellfun(opts.cluster, piece, num2cell(ks), columns{:}, 'UniformOutput', false);
        for k = 1:numel(pieces)
          finished = merge(finished, pieces{k});
        end
      end
    case 'parfor'
      % MATLAB: the current parallel pool; progress shows once all are back.
      pieces = cell(1, numel(firsts));
      parfor k = 1:numel(firsts)
        pieces{k} = mexdist_piece(work, outputs, k, shared, args{k}{:});
      end
      for k = 1:numel(pieces)
        finished = merge(finished, pieces{k});
      end
  end
  result = assemble(job, found, firsts(finished.index), finished.value);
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

function found = keepPiece(found, store, first, last, block)
  storePiece(store, first, last, block);
  found.firsts(end + 1) = first;
  found.lasts(end + 1) = last;
  found.blocks{end + 1} = block;
end

% Every finished piece reaches the checkpoint folder, if there is one, as
% it arrives.
function storePiece(store, first, last, block)
  if ~isempty(store)
    mexdist_checkpoint('write', store, first, last, block);
  end
end

% One copy into the result: the pieces found or measured, then those just
% computed (starting at column FIRSTS(k)).
function result = assemble(job, found, firsts, blocks)
  result = mexdist_checkpoint('assemble', job.rows, job.columns, [found.firsts, firsts], ...
                              [found.blocks, blocks]);
end

function opts = parseOptions(name, options)
  opts = struct('workers', [], 'progress', [], 'pieceSize', [], 'cluster', [], 'checkpoint', '', ...
                'slurm', struct());
  slurmGiven = false;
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
      case 'workers'
        if ~isCount(value)
          error([name ':option'], '%s: ''Workers'' must be a positive integer.', name);
        end
        opts.workers = double(value);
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
      case 'cluster'
        if ~isa(value, 'pconnections') && ~(ischar(value) && strcmpi(value, 'slurm'))
          error([name ':option'], ['%s: ''Cluster'' must be ''slurm'' or a connection opened ' ...
                                   'with pconnect.'], name);
        end
        opts.cluster = value;
      case 'checkpoint'
        if ~ischar(value) || isempty(value) || size(value, 1) ~= 1
          error([name ':option'], '%s: ''Checkpoint'' must be the name of a folder.', name);
        end
        opts.checkpoint = value;
      case 'slurm'
        opts.slurm = value;
        slurmGiven = true;
      otherwise
        error([name ':option'], ['%s: the options are ''Workers'', ''Progress'', ''PieceSize'', ' ...
                                 '''Cluster'', ''Checkpoint'' and ''Slurm''.'], name);
    end
  end
  if ischar(opts.cluster)
    if isempty(opts.checkpoint)
      error([name ':option'], ['%s: ''Cluster'', ''slurm'' needs a ''Checkpoint'' folder on a file ' ...
                               'system that the nodes share.'], name);
    end
    opts.slurm = mexdist_slurm('options', name, opts.slurm);
  elseif slurmGiven
    error([name ':option'], '%s: ''Slurm'' options go with ''Cluster'', ''slurm''.', name);
  end
end

function yes = isCount(value)
  yes = isnumeric(value) && isreal(value) && isscalar(value) && isfinite(value) && ...
        value == fix(value) && value >= 1;
end

% Serial unless asked otherwise or the host has workers: all cores of the
% parallel package in Octave, the current pool in MATLAB. Unasked, a job
% left with less than 2 seconds stays in this session.
function engine = chooseEngine(name, opts, secondsLeft)
  inOctave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
  engine = struct('kind', 'serial', 'workers', 1);
  if ischar(opts.cluster)
    engine = struct('kind', 'slurm', 'workers', opts.slurm.tasks);
    return;
  end
  if ~isempty(opts.cluster)
    info = network_get_info(opts.cluster);
    info = info(~[info.local_machine]);
    processes = [info.nlocaljobs];
    processes(processes == 0) = [info(processes == 0).nproc];
    engine = struct('kind', 'cluster', 'workers', sum(processes));
    return;
  end
  workers = opts.workers;
  if isempty(workers)
    workers = 1;
    if isempty(secondsLeft) || secondsLeft >= 2
      workers = defaultWorkers(inOctave);
    end
  end
  if workers == 1
    return;
  end
  if inOctave
    if isempty(which('parcellfun')) && ~loadParallel()
      error([name ':option'], ['%s: ''Workers'' above 1 needs Octave''s parallel package ' ...
                               '(Debian: octave-parallel).'], name);
    end
    engine = struct('kind', 'local', 'workers', workers);
  else
    engine = struct('kind', 'parfor', 'workers', workers);
  end
end

function workers = defaultWorkers(inOctave)
  workers = 1;
  if inOctave
    if ~isempty(which('parcellfun')) || loadParallel()
      workers = nproc();
    end
  elseif exist('gcp', 'file') ~= 0
    pool = gcp('nocreate');
    if ~isempty(pool)
      workers = pool.NumWorkers;
    end
  end
end

function loaded = loadParallel()
  loaded = false;
  if ~isempty(pkg('list', 'parallel'))
    pkg('load', 'parallel');
    loaded = true;
  end
end

% The cost of a call and of each column, from the times of the last two
% pieces (or of the only one, all of it per column): a time per column
% between a tenth of the last piece's and all of it.
function [perCall, perColumn] = costModel(sizes, seconds)
  perColumn = max(seconds(end), 1e-6) / sizes(end);
  perCall = 0;
  if numel(sizes) >= 2 && sizes(end) > sizes(end - 1)
    slope = (seconds(end) - seconds(end - 1)) / (sizes(end) - sizes(end - 1));
    slope = min(max(slope, perColumn / 10), perColumn);
    perCall = max(0, seconds(end) - slope * sizes(end));
    perColumn = slope;
  end
end

function value = computeHere(job, first, last)
  args = job.pieceArgs(first, last);
  values = cell(1, job.outputs);
  [values{:}] = job.work(job.shared, args{:});
  value = values{1};
end

% The shared data saved on every server under one name; where the servers'
% temporary folders differ, it goes with every round as before.
function [shared, removeFiles] = sendToServers(conns, data)
  info = network_get_info(conns);
  servers = find(~[info.local_machine]);
  [~, unique] = fileparts(tempname());
  name = sprintf('mexdist-%d-%s.shared', getpid(), unique);
  files = {};
  try
    for s = 1:numel(servers)
      saved = rfeval(@mexdist_server_data, 'save', name, data, 1, [], conns(servers(s)));
      files{s} = saved{1}; %#ok<AGROW>
    end
  catch err
    removeServerFiles(conns, servers, files);
    rethrow(err);
  end
  removeFiles = onCleanup(@() removeServerFiles(conns, servers, files));
  shared = data;
  if all(strcmp(files, files{1}))
    shared = files{1};
  end
end

function removeServerFiles(conns, servers, files)
  for s = 1:numel(files)
    if ~isempty(files{s})
      % Waits for the answer, which would otherwise reach the next call.
      answer = rfeval(@mexdist_server_data, 'delete', files{s}, 1, [], conns(servers(s))); %#ok<NASGU>
    end
  end
end

function saveShared(file, shared) %#ok<INUSD> saved by name
  save('-binary', file, 'shared');
end

function deleteFile(file)
  if exist(file, 'file')
    delete(file);
  end
end

% From one cell of arguments per piece, one cell of pieces per argument.
function columns = byArgument(args)
  columns = cell(1, numel(args{1}));
  for a = 1:numel(columns)
    columns{a} = cellfun(@(c) c{a}, args, 'UniformOutput', false);
  end
end

% Two sets of finished pieces as one; the first error found is raised as it
% was raised in its piece, which ends the job.
function c = mergePieces(a, b, state)
  if ~isempty(a.error)
    rethrow(a.error);
  end
  if ~isempty(b.error)
    rethrow(b.error);
  end
  storeNew(a, state);
  storeNew(b, state);
  c = struct('index', [a.index, b.index], 'value', {[a.value, b.value]}, 'error', {[]}, ...
             'printed', max(a.printed, b.printed), 'stored', true);
  c.printed = showProgress(state, c.index, c.printed);
end

% Pieces that come from a worker are stored once, when first merged.
function storeNew(pieces, state)
  if isfield(pieces, 'stored') && pieces.stored
    return;
  end
  for k = 1:numel(pieces.index)
    index = pieces.index(k);
    storePiece(state.store, state.firsts(index), state.lasts(index), pieces.value{k});
  end
end

% Pieces done, share of the work, elapsed time and the time left, on one
% line rewritten at most once a second and ended when the job is. Unasked,
% it shows once the job has run 3 seconds and looks like taking 6.
function printed = showProgress(state, index, printed)
  elapsed = toc(state.clock);
  doneHere = sum(state.sizes(index));
  share = (state.before + doneHere) / state.columns;
  finished = numel(index) == numel(state.sizes);
  show = state.show;
  if isempty(show)
    show = ~isinf(printed) || (elapsed >= 3 && elapsed / share >= 6);
  end
  if ~show || (elapsed - printed < 1 && ~(finished && ~isinf(printed)))
    return;
  end
  fromDisk = '';
  if state.onDisk > 0
    fromDisk = sprintf(' (%d found in the checkpoint)', state.onDisk);
  end
  left = 'an unknown time';
  if doneHere > 0
    left = clockText((state.columns - state.before - doneHere) * elapsed / doneHere);
  end
  fprintf('\r%s: %d/%d pieces%s, %3.0f%% of the work, %s elapsed, about %s left', state.name, ...
          state.piecesBefore + numel(index), state.piecesBefore + numel(state.sizes), fromDisk, ...
          100 * share, clockText(elapsed), left);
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
