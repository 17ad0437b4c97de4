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
%   Users call the drivers, not this function.
%
%   See also DISTORTIONDISTANCES, RHOPATHDISTANCES.

  opts = parseOptions(job.name, options);
  clock = tic;
  early = {zeros(job.rows, 0)};
  done = 0;
  pieceSize = opts.pieceSize;
  if isempty(pieceSize)
    % Growing pieces in this session, at least two, until they took 0.1 s
    % (or the first took 1 s): the last two give the cost of a call and of
    % a column, which size the rest. Small jobs end here.
    measured = tic;
    count = 1;
    sizes = [];
    seconds = [];
    while done < job.columns && (numel(sizes) < 2 || toc(measured) < 0.1) && ...
          ~(numel(sizes) == 1 && seconds(1) >= 1)
      last = min(done + count, job.columns);
      started = tic;
      early{end + 1} = computeHere(job, done + 1, last); %#ok<AGROW>
      seconds(end + 1) = toc(started); %#ok<AGROW>
      sizes(end + 1) = last - done; %#ok<AGROW>
      done = last;
      count = 2 * count;
    end
  end
  if done == job.columns
    result = [early{:}];
    return;
  end

  secondsLeft = [];
  if isempty(pieceSize)
    [perCall, perColumn] = costModel(sizes, seconds);
    secondsLeft = (job.columns - done) * perColumn;
  end
  engine = chooseEngine(job.name, opts, secondsLeft);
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
    left = job.columns - done;
    pieces = round(left / max(1, round(pieceSeconds / perColumn)) / engine.workers) * engine.workers;
    pieceSize = ceil(left / max(engine.workers, pieces));
  end
  firsts = done + 1:pieceSize:job.columns;
  lasts = min(firsts + pieceSize - 1, job.columns);
  if numel(firsts) == 1
    engine.kind = 'serial';
  end
  state = struct('name', job.name, 'clock', clock, 'show', opts.progress, ...
                 'columns', job.columns, 'before', done, 'sizes', lasts - firsts + 1);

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
  end
  piece = @(index, varargin) mexdist_piece(work, outputs, index, shared, varargin{:});
  merge = @(a, b) mergePieces(a, b, state);
  finished = struct('index', [], 'value', {{}}, 'error', {[]}, 'printed', -Inf);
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
  % One copy into the result, the pieces in their order.
  ordered = cell(1, numel(firsts));
  ordered(finished.index) = finished.value;
  result = [early{:}, ordered{:}];
end

function opts = parseOptions(name, options)
  opts = struct('workers', [], 'progress', [], 'pieceSize', [], 'cluster', []);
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
        if ~isa(value, 'pconnections')
          error([name ':option'], '%s: ''Cluster'' must be a connection opened with pconnect.', name);
        end
        opts.cluster = value;
      otherwise
        error([name ':option'], ...
              '%s: the options are ''Workers'', ''Progress'', ''PieceSize'' and ''Cluster''.', name);
    end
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
  c = struct('index', [a.index, b.index], 'value', {[a.value, b.value]}, 'error', {[]}, ...
             'printed', max(a.printed, b.printed));
  c.printed = showProgress(state, c.index, c.printed);
end

% The progress line, pieces done of all.
function printed = showProgress(state, index, printed)
  share = (state.before + sum(state.sizes(index))) / state.columns;
  printed = mexdist_progress(state.name, state.show, state.clock, numel(index), numel(state.sizes), ...
                             'pieces', share, printed);
end
