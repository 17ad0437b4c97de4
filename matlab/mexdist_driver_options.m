function [opts, engine] = mexdist_driver_options(name, options)
%MEXDIST_DRIVER_OPTIONS  The options of a big-job driver and the engine they choose.
%   [opts, engine] = mexdist_driver_options(name, options) checks the cell
%   of name-value pairs OPTIONS that the driver NAME was given and returns
%   them as a struct (empty where not given), and the engine that runs the
%   pieces: a struct with KIND ('threads', 'cluster', 'slurm' or 'pool'),
%   THREADS (of each piece in this process), PROCESSES (that compute pieces
%   at once) and, for a cluster, SERVERS. Part of MEXDIST_RUN_PIECES.
%
%   See also MEXDIST_RUN_PIECES.

  opts = parseOptions(name, options);
  engine = chooseEngine(opts);
end

function opts = parseOptions(name, options)
  opts = struct('threads', [], 'progress', [], 'pieceSize', [], 'cluster', [], 'timeout', [], ...
                'checkpoint', '', 'slurm', struct());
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
        if ~(isa(value, 'pconnections') || isa(value, 'parallel.Pool') || ...
             (ischar(value) && strcmpi(value, 'slurm')))
          error([name ':option'], ['%s: ''Cluster'' must be ''slurm'', a connection opened with ' ...
                                   'pconnect (Octave) or a parallel pool (MATLAB).'], name);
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
        error([name ':option'], ['%s: the options are ''Threads'' (or ''Workers''), ''Progress'', ' ...
                                 '''PieceSize'', ''Cluster'', ''Timeout'', ''Checkpoint'' and ''Slurm''.'], name);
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
  if ischar(opts.cluster)
    % Slurm: the first pieces run here on as many threads as a task has.
    engine = struct('kind', 'slurm', 'threads', min(cores, opts.slurm.cpusPerTask), ...
                    'processes', opts.slurm.tasks);
  elseif isa(opts.cluster, 'pconnections')
    info = network_get_info(opts.cluster);
    engine.kind = 'cluster';
    engine.servers = find(~[info.local_machine]);
    engine.processes = numel(engine.servers);
  elseif ~isempty(opts.cluster)
    engine.kind = 'pool';
    engine.processes = opts.cluster.NumWorkers;
  end
end
