function varargout = mexdist_slurm(op, varargin)
%MEXDIST_SLURM  The drivers' Slurm engine: one array job over a job folder.
%   opts = mexdist_slurm('options', name, given)
%     the 'Slurm' options of a driver, checked, with their defaults.
%   result = mexdist_slurm('run', job, opts, store, firsts, lasts, progress)
%     puts the inputs and a job script into the checkpoint folder of STORE,
%     submits the pieces FIRSTS(k):LASTS(k) as one array job, waits for
%     them and returns the result, read back from the pieces. With
%     opts.wait false it returns the folder at once instead.
%   result = mexdist_slurm('collect', folder)
%     waits for the job of FOLDER (submitting what is missing) and returns
%     its result; collectJob calls it.
%   status = mexdist_slurm('task')
%     runs in a Slurm task, in the job folder: computes the task's pieces
%     and writes them as checkpoints.
%   Users pass 'Cluster', 'slurm' to the drivers instead of calling this.
%
%   See also DISTORTIONDISTANCES, RHOPATHDISTANCES, COLLECTJOB.

  switch op
    case 'options'
      varargout{1} = slurmOptions(varargin{:});
    case 'run'
      varargout{1} = runJob(varargin{:});
    case 'collect'
      varargout{1} = collect(varargin{:});
    case 'task'
      varargout{1} = runTask();
    otherwise
      error('mexdist_slurm: unknown operation ''%s''.', op);
  end
end

% Everything the job passes to sbatch and to the tasks comes from here.
function opts = slurmOptions(name, given)
  opts = struct('partition', '', 'time', '', 'memory', '', 'cpusPerTask', 1, 'tasks', 8, ...
                'extra', {{}}, 'command', {defaultCommand()}, 'wait', true, 'stallSeconds', 600, ...
                'retries', 2, 'poll', 2);
  if ~isstruct(given) || ~isscalar(given)
    error([name ':option'], '%s: ''Slurm'' must be a struct of sbatch settings.', name);
  end
  fields = fieldnames(given);
  known = fieldnames(opts);
  for i = 1:numel(fields)
    field = known(strcmpi(known, fields{i}));
    if isempty(field)
      error([name ':option'], ['%s: the ''Slurm'' settings are Partition, Time, Memory, CpusPerTask, ' ...
                               'Tasks, Extra, Command, Wait, StallSeconds, Retries and Poll.'], name);
    end
    field = field{1};
    value = given.(fields{i});
    bad = '';
    switch field
      case 'partition'
        bad = badText(value, '^[A-Za-z0-9_.,-]+$', 'a partition name');
      case 'time'
        bad = badText(value, '^[0-9]+([-:][0-9]+)*$', 'a time such as ''2:00:00''');
      case 'memory'
        bad = badText(value, '^[0-9]+[KMGT]?$', 'a memory size such as ''4G''');
      case {'cpusPerTask', 'tasks'}
        if ~isCount(value)
          bad = 'must be a positive integer';
        end
        value = double(value);
      case 'retries'
        if ~isCount(value + 1)
          bad = 'must be a whole number of at least 0';
        end
        value = double(value);
      case {'stallSeconds', 'poll'}
        if ~isnumeric(value) || ~isscalar(value) || ~(value > 0) || ~isfinite(value)
          bad = 'must be a positive number of seconds';
        end
        value = double(value);
      case 'wait'
        if ~(islogical(value) || isnumeric(value)) || ~isscalar(value) || ~(value == 0 || value == 1)
          bad = 'must be true or false';
        end
        value = logical(value);
      case 'extra'
        if ischar(value)
          value = {value};
        end
        if ~iscellstr(value) || ~all(cellfun(@(v) ~isempty(v) && v(1) == '-' && ...
                                             ~any(v == char(10)), value))
          bad = 'must be a cell of sbatch options, each starting with ''-''';
        end
      case 'command'
        if ischar(value)
          value = strsplit(strtrim(value));
        end
        if ~iscellstr(value) || isempty(value) || ...
           ~all(cellfun(@(v) ~isempty(regexp(v, '^[A-Za-z0-9_./+=:,@%-]+$', 'once')), value))
          bad = ['must be the command that starts Octave or MATLAB: words of letters, digits ' ...
                 'and _./+=:,@%-'];
        end
    end
    if ~isempty(bad)
      error([name ':option'], '%s: the Slurm setting ''%s'' %s.', name, fields{i}, bad);
    end
    opts.(field) = value;
  end
end

function bad = badText(value, pattern, what)
  bad = '';
  if ~ischar(value) || isempty(regexp(value, pattern, 'once'))
    bad = ['must be ' what];
  end
end

function yes = isCount(value)
  yes = isnumeric(value) && isreal(value) && isscalar(value) && isfinite(value) && ...
        value == fix(value) && value >= 1;
end

% The tasks run the Octave (or MATLAB) of this session.
function command = defaultCommand()
  if exist('OCTAVE_VERSION', 'builtin') ~= 0
    command = {fullfile(OCTAVE_HOME(), 'bin', 'octave-cli'), '--no-init-file', '--no-history', '--quiet'};
  else
    command = {fullfile(matlabroot(), 'bin', 'matlab'), '-nodisplay', '-nosplash'};
  end
end

function result = runJob(job, opts, store, firsts, lasts, progress, show)
  folder = store.folder;
  restoreMask = mexdist_checkpoint('ownerOnly'); %#ok<NASGU>
  slurmFolder = fullfile(folder, 'slurm');
  if ~exist(slurmFolder, 'dir')
    [made, message] = mkdir(slurmFolder);
    if ~made
      error([job.name ':checkpoint'], '%s: cannot make %s: %s', job.name, slurmFolder, message);
    end
  end
  % The inputs once per job: a folder whose job matches (the checkpoint
  % checked that) may already hold them.
  inputs = fullfile(slurmFolder, 'inputs.mat');
  if ~exist(inputs, 'file')
    task = struct('name', job.name, 'rows', job.rows, 'columns', job.columns, 'op', job.op, ...
                  'args', {job.args}, 'prepare', {job.prepare});
    saveWhole(job.name, inputs, 'task', task);
  end
  settings = struct('name', job.name, 'rows', job.rows, 'columns', job.columns, 'opts', opts, ...
                    'pieceSize', max(lasts - firsts + 1), 'show', {show});
  saveWhole(job.name, fullfile(slurmFolder, 'settings.mat'), 'settings', settings);
  writeText(job.name, fullfile(slurmFolder, 'paths.txt'), modulePaths());
  writeText(job.name, fullfile(slurmFolder, 'job.sh'), jobScript(opts.command));
  rounds = readRounds(slurmFolder);
  if ~isempty(firsts) && isempty(activeIds(rounds, queueStates(job.name, opts, rounds)))
    submit(job.name, folder, opts, firsts, lasts, numel(rounds) + 1);
  end
  if ~opts.wait
    fprintf(['%s: submitted to Slurm; collect the result with collectJob(''%s''), ' ...
             'from any session.\n'], job.name, folder);
    result = folder;
    return;
  end
  result = waitForJob(folder, settings, progress);
end

function result = collect(folder)
  slurmFolder = fullfile(folder, 'slurm');
  file = fullfile(slurmFolder, 'settings.mat');
  if ~exist(file, 'file')
    % Collected before: the result from the pieces, if they are all there.
    description = fullfile(folder, 'job.txt');
    if ~exist(description, 'file')
      error('collectJob:folder', 'collectJob: %s holds no job.', folder);
    end
    [rows, columns] = mexdist_checkpoint('size', folder);
    settings = struct('name', 'collectJob', 'rows', rows, 'columns', columns);
    [firsts, lasts, covered] = mexdist_checkpoint('list', folder, columns);
    pieces = [];
    if all(covered)
      pieces = readAll(folder, settings, firsts, lasts);
    end
    if isempty(pieces)
      error('collectJob:folder', ['collectJob: the job of %s is not on Slurm and not finished; ' ...
                                  'call its driver again with this folder.'], folder);
    end
    result = mexdist_checkpoint('assemble', settings.rows, settings.columns, pieces.firsts, pieces.blocks);
    return;
  end
  loaded = load(file);
  settings = loaded.settings;
  state = struct('name', settings.name, 'clock', tic, 'show', settings.show, 'columns', settings.columns);
  result = waitForJob(folder, settings, @(covered, printed) slurmProgress(state, covered, printed));
end

function printed = slurmProgress(state, covered, printed)
  elapsed = toc(state.clock);
  if isequal(state.show, false) || elapsed - printed < 1
    return;
  end
  fprintf('\r%s: %3.0f%% of the columns on disk, %.0f s', state.name, 100 * mean(covered), elapsed);
  if all(covered)
    fprintf('\n');
  end
  printed = elapsed;
end

% Polls the queue and the folder until every column is on disk; lost
% tasks' missing pieces go to a new array job, a task's error ends the job.
function result = waitForJob(folder, settings, progress)
  name = settings.name;
  opts = settings.opts;
  slurmFolder = fullfile(folder, 'slurm');
  cancelOnExit = onCleanup(@() cancelActive(name, opts, slurmFolder));
  submitted = zeros(1, settings.columns);
  rounds = readRounds(slurmFolder);
  for r = 1:numel(rounds)
    submitted = submitted + mexdist_checkpoint('covered', rounds(r).firsts, rounds(r).lasts, settings.columns);
  end
  givenUp = {};
  running = struct('id', {}, 'since', {});
  lost = {};
  printed = -Inf;
  silentSince = [];
  while true
    % The queue first, then the folder: a task seen ended has renamed all
    % its pieces into place before the folder is read.
    [states, answered] = queueStates(name, opts, rounds);
    [firsts, lasts, covered] = mexdist_checkpoint('list', folder, settings.columns);
    if all(covered)
      pieces = readAll(folder, settings, firsts, lasts);
      if ~isempty(pieces)
        break;
      end
      continue;
    end
    printed = progress(covered, printed);
    failures = dir(fullfile(slurmFolder, 'error-*.mat'));
    if ~isempty(failures)
      failed = load(fullfile(slurmFolder, failures(1).name));
      rethrow(failed.err);
    end
    if ~answered
      if isempty(silentSince)
        silentSince = tic;
      elseif toc(silentSince) > opts.stallSeconds
        error([name ':slurm'], ['%s: Slurm has not answered for %.0f s (%s); the finished pieces ' ...
                                'stay in %s, and collectJob collects them later.'], ...
              name, toc(silentSince), states, folder);
      end
      pause(opts.poll);
      continue;
    end
    silentSince = [];
    % Tasks that ended (or stopped answering) without their pieces.
    % Newest first: a task's pieces that a later array job holds are no
    % loss of its own.
    held = false(1, settings.columns);
    for r = numel(rounds):-1:1
      for t = 1:numel(rounds(r).tasks)
        id = sprintf('%s_%d', rounds(r).id, t - 1);
        own = rounds(r).tasks{t};
        mine = mexdist_checkpoint('covered', rounds(r).firsts(own), rounds(r).lasts(own), settings.columns);
        if all(covered(mine) | held(mine)) || any(strcmp(givenUp, id))
          continue;
        end
        [state, node] = stateOf(states, id);
        why = '';
        if isActive(state)
          % Quiet since the last heartbeat, or since the task was first
          % seen running while it has written none.
          if strcmp(state, 'RUNNING') && ~any(strcmp({running.id}, id))
            running(end + 1) = struct('id', id, 'since', tic); %#ok<AGROW>
          end
          quiet = secondsSince(fullfile(slurmFolder, sprintf('beat-%d-%d', r, t - 1)));
          if isinf(quiet) && any(strcmp({running.id}, id))
            quiet = toc(running(strcmp({running.id}, id)).since);
          end
          if strcmp(state, 'RUNNING') && quiet > opts.stallSeconds
            why = sprintf('sent no heartbeat for %.0f s (state %s on %s); it was cancelled', quiet, state, node);
            system(sprintf('scancel %s >/dev/null 2>&1', shellQuoted(id)));
          end
        else
          why = sprintf('ended %s on %s', state, node);
        end
        if isempty(why)
          held = held | mine;
          continue;
        end
        givenUp{end + 1} = id; %#ok<AGROW>
        log = fullfile(slurmFolder, sprintf('log-%d-%d.txt', r, t - 1));
        lost{end + 1} = sprintf('task %s %s. End of its log %s:\n%s', id, why, log, logTail(log)); %#ok<AGROW>
        fprintf('\n%s: %s\n', name, lost{end});
      end
    end
    missing = ~covered & ~held;
    if any(missing)
      if any(submitted(missing) > opts.retries)
        error([name ':slurm'], ['%s: pieces of the job were lost %d times; the finished pieces stay ' ...
                                'in %s. The last loss: %s'], name, opts.retries + 1, folder, lost{end});
      end
      [firsts, lasts] = mexdist_checkpoint('gaps', ~missing, settings.pieceSize);
      submit(name, folder, opts, firsts, lasts, numel(rounds) + 1);
      rounds = readRounds(slurmFolder);
      submitted = submitted + missing;
    end
    pause(opts.poll);
  end
  % The inputs, scripts and logs are no longer needed; the pieces and the
  % description stay, so that a call again reads them back.
  clear cancelOnExit;
  progress(true(1, settings.columns), printed);
  confirmedRemove(slurmFolder);
  result = mexdist_checkpoint('assemble', settings.rows, settings.columns, pieces.firsts, pieces.blocks);
end

function result = readAll(folder, settings, firsts, lasts)
  result = struct('firsts', firsts, 'lasts', lasts, 'blocks', {cell(1, numel(firsts))});
  for k = 1:numel(firsts)
    [block, why] = mexdist_checkpoint('read', folder, firsts(k), lasts(k), settings.rows);
    if ~isempty(why)
      warning([settings.name ':checkpoint'], '%s: %s; it is computed again.', settings.name, why);
      result = [];
      return;
    end
    result.blocks{k} = block;
  end
end

% One array job for the pieces: as many tasks as asked (fewer if there
% are fewer pieces), the pieces dealt out in turn so that each task's
% share is spread over the job.
function submit(name, folder, opts, firsts, lasts, round)
  slurmFolder = fullfile(folder, 'slurm');
  count = min(opts.tasks, numel(firsts));
  tasks = cell(1, count);
  for t = 1:count
    tasks{t} = t:count:numel(firsts);
  end
  plan = struct('firsts', firsts, 'lasts', lasts, 'tasks', {tasks}, 'id', '');
  saveWhole(name, fullfile(slurmFolder, sprintf('round-%d.mat', round)), 'plan', plan);
  args = {'sbatch', '--parsable', sprintf('--array=0-%d', count - 1), ['--job-name=' name], ...
          ['--chdir=' folder], sprintf('--output=slurm/log-%d-%%a.txt', round), '--no-requeue', ...
          sprintf('--cpus-per-task=%d', opts.cpusPerTask)};
  if ~isempty(opts.partition)
    args{end + 1} = ['--partition=' opts.partition];
  end
  if ~isempty(opts.time)
    args{end + 1} = ['--time=' opts.time];
  end
  if ~isempty(opts.memory)
    args{end + 1} = ['--mem=' opts.memory];
  end
  args = [args, opts.extra, {fullfile(slurmFolder, 'job.sh'), sprintf('%d', round)}];
  [status, out] = system([strjoin(cellfun(@shellQuoted, args, 'UniformOutput', false), ' ') ' 2>&1']);
  id = regexp(out, '(?m)^(\d+)(;\S*)?\s*$', 'tokens', 'once');
  if status ~= 0 || isempty(id)
    error([name ':slurm'], '%s: sbatch refused the job: %s', name, strtrim(out));
  end
  writeText(name, fullfile(slurmFolder, sprintf('round-%d.id', round)), id{1});
end

function rounds = readRounds(slurmFolder)
  rounds = struct('firsts', {}, 'lasts', {}, 'tasks', {}, 'id', {});
  r = 1;
  while exist(fullfile(slurmFolder, sprintf('round-%d.id', r)), 'file')
    loaded = load(fullfile(slurmFolder, sprintf('round-%d.mat', r)));
    plan = loaded.plan;
    plan.id = strtrim(fileread(fullfile(slurmFolder, sprintf('round-%d.id', r))));
    rounds(r) = plan;
    r = r + 1;
  end
end

% The states of this user's array tasks: lines 'JOBID_TASK|STATE|NODE'.
% Tasks that finished long ago leave the list; they count as ended.
function [states, answered] = queueStates(name, opts, rounds) %#ok<INUSL>
  states = '';
  answered = true;
  if isempty(rounds)
    return;
  end
  [status, out] = system(sprintf('squeue -h -r -t all -u %s -o %s 2>&1', ...
                                 shellQuoted(userName()), shellQuoted('%i|%T|%N')));
  if status ~= 0
    states = strtrim(out);
    answered = false;
    return;
  end
  own = {rounds.id};
  lines = strtrim(strsplit(out, char(10)));
  keep = cellfun(@(line) any(strcmp(char(regexp(line, '^(\d+)_', 'tokens', 'once')), own)), lines);
  states = strjoin(lines(keep), char(10));
end

function [state, node] = stateOf(states, id)
  line = regexp(states, ['(?m)^' id '\|([A-Z_]+)\|([^\n]*)$'], 'tokens', 'once');
  if isempty(line)
    state = 'ENDED';
    node = 'an unknown node (the queue no longer lists it)';
    return;
  end
  state = line{1};
  node = strtrim(line{2});
  if isempty(node)
    node = 'no node';
  end
end

function yes = isActive(state)
  yes = any(strcmp(state, {'PENDING', 'CONFIGURING', 'RUNNING', 'COMPLETING', 'SUSPENDED', ...
                           'REQUEUED', 'REQUEUE_HOLD', 'RESIZING', 'SIGNALING', 'STAGE_OUT'}));
end

function ids = activeIds(rounds, states)
  ids = {};
  for r = 1:numel(rounds)
    for t = 1:numel(rounds(r).tasks)
      id = sprintf('%s_%d', rounds(r).id, t - 1);
      if isActive(stateOf(states, id))
        ids{end + 1} = id; %#ok<AGROW>
      end
    end
  end
end

% Ctrl-C or an error while waiting: the job's tasks still queued or
% running are cancelled; their finished pieces stay.
function cancelActive(name, opts, slurmFolder)
  if ~exist(slurmFolder, 'dir')
    return;
  end
  rounds = readRounds(slurmFolder);
  ids = activeIds(rounds, queueStates(name, opts, rounds));
  if ~isempty(ids)
    system(['scancel ' strjoin(cellfun(@shellQuoted, ids, 'UniformOutput', false), ' ') ' >/dev/null 2>&1']);
    fprintf('\n%s: cancelled the Slurm tasks %s; the finished pieces stay in %s.\n', name, ...
            strjoin(ids, ' '), fileparts(slurmFolder));
  end
end

function seconds = secondsSince(file)
  seconds = Inf;
  if exist('OCTAVE_VERSION', 'builtin') ~= 0
    [info, err] = stat(file);
    if err == 0
      seconds = time() - info.mtime;
    end
  else
    info = dir(file);
    if ~isempty(info)
      seconds = (now() - info.datenum) * 86400;
    end
  end
end

function text = logTail(file)
  text = '(no log)';
  if exist(file, 'file')
    text = strtrim(fileread(file));
    if isempty(text)
      text = '(the log is empty)';
    else
      lines = strsplit(text, char(10));
      text = strjoin(lines(max(1, end - 4):end), char(10));
    end
  end
end

% The task's side: its pieces on the task's SLURM_CPUS_PER_TASK threads,
% each written as a checkpoint, a heartbeat after each; an error is
% written for the client, which raises it.
function status = runTask()
  status = 1;
  round = str2double(getenv('MEXDIST_ROUND'));
  taskId = str2double(getenv('SLURM_ARRAY_TASK_ID'));
  threads = str2double(getenv('SLURM_CPUS_PER_TASK'));
  if ~(threads >= 1)
    threads = 1;
  end
  slurmFolder = fullfile(pwd(), 'slurm');
  beat = fullfile(slurmFolder, sprintf('beat-%d-%d', round, taskId));
  heartbeat(beat);
  try
    loaded = load(fullfile(slurmFolder, sprintf('round-%d.mat', round)));
    plan = loaded.plan;
    loaded = load(fullfile(slurmFolder, 'inputs.mat'));
    job = loaded.task;
    store = struct('folder', pwd(), 'name', job.name);
    after = {};
    if ~isempty(job.prepare)
      after = {mexdist_engine(job.prepare{:})};
    end
    for k = plan.tasks{taskId + 1}
      first = plan.firsts(k);
      last = plan.lasts(k);
      [~, why] = mexdist_checkpoint('read', pwd(), first, last, job.rows);
      if isempty(why)
        continue;
      end
      block = mexdist_engine(job.op, job.args{:}, first, last, threads, after{:});
      mexdist_checkpoint('write', store, first, last, block);
      fprintf('piece %d:%d written\n', first, last);
      if exist('OCTAVE_VERSION', 'builtin') ~= 0
        fflush(stdout);
      end
      heartbeat(beat);
    end
    status = 0;
  catch err
    err = struct('message', err.message, 'identifier', err.identifier, 'stack', err.stack);
    fprintf('%s\n', err.message);
    saveWhole('mexdist', fullfile(slurmFolder, sprintf('error-%d-%d.mat', round, taskId)), 'err', err);
  end
end

% The heartbeat file holds the task's process id and host, for the logs;
% renamed into place, so that it is never read half written.
function heartbeat(file)
  temporary = sprintf('%s.%d.tmp', file, getpid());
  fid = fopen(temporary, 'w');
  if fid >= 0
    fprintf(fid, '%d %s\n', getpid(), strtrim(getenv('SLURMD_NODENAME')));
    fclose(fid);
    rename(temporary, file);
  end
end

function saveWhole(name, file, variable, value) %#ok<INUSL>
  temporary = sprintf('%s.%d.tmp', file, getpid());
  eval([variable ' = value;']);
  try
    if exist('OCTAVE_VERSION', 'builtin') ~= 0
      save('-binary', temporary, variable);
    else
      save(temporary, variable, '-v7.3');
    end
  catch err
    if exist(temporary, 'file')
      delete(temporary);
    end
    error([name ':checkpoint'], '%s: cannot write %s: %s', name, file, err.message);
  end
  [status, message] = rename(temporary, file);
  if status ~= 0
    error([name ':checkpoint'], '%s: cannot write %s: %s', name, file, message);
  end
end

function writeText(name, file, text)
  temporary = sprintf('%s.%d.tmp', file, getpid());
  fid = fopen(temporary, 'w');
  ok = fid >= 0 && fwrite(fid, text, 'char') == numel(text);
  ok = fid >= 0 && fclose(fid) == 0 && ok;
  if ok
    ok = rename(temporary, file) == 0;
  end
  if ~ok
    if exist(temporary, 'file')
      delete(temporary);
    end
    error([name ':checkpoint'], '%s: cannot write %s.', name, file);
  end
end

% The folders the tasks need on their path: this file's and the modules'.
function text = modulePaths()
  folders = unique({fileparts(mfilename('fullpath')), fileparts(which('mexdist_engine'))});
  folders = folders(~cellfun(@isempty, folders));
  text = strjoin(folders, pathsep());
end

% The job script runs the task in the job folder (sbatch --chdir); every
% word of the command is quoted, and the code the session runs is fixed.
function text = jobScript(command)
  code = 'addpath(strtrim(fileread(''slurm/paths.txt''))); exit(mexdist_slurm(''task''));';
  [~, program] = fileparts(command{1});
  if strncmpi(program, 'matlab', 6)
    command = [command, {'-batch', code}];
  else
    command = [command, {'--eval', code}];
  end
  text = sprintf(['#!/bin/sh\n# One task of a mexdist job: its pieces, computed in the job folder.\n' ...
                  'umask 077\nMEXDIST_ROUND="$1"\nexport MEXDIST_ROUND\nexec %s\n'], ...
                 strjoin(cellfun(@shellQuoted, command, 'UniformOutput', false), ' '));
end

function quoted = shellQuoted(text)
  quoted = ['''' strrep(text, '''', '''\''''') ''''];
end

function name = userName()
  name = getenv('USER');
  if isempty(name)
    [~, name] = system('id -un');
    name = strtrim(name);
  end
end

function confirmedRemove(folder)
  if exist(folder, 'dir')
    if exist('OCTAVE_VERSION', 'builtin') ~= 0
      confirm_recursive_rmdir(false, 'local');
    end
    rmdir(folder, 's');
  end
end
