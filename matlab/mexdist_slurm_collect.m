function result = mexdist_slurm_collect(op, varargin)
%MEXDIST_SLURM_COLLECT  Waits for a Slurm job's pieces and reads its result back.
%   result = mexdist_slurm_collect('wait', folder, settings, progress)
%     polls the queue and the job folder until every column is on disk,
%     submitting again what lost tasks left missing, and returns the
%     result; PROGRESS(covered, printed) shows how far it is.
%   result = mexdist_slurm_collect('collect', folder)
%     the same for the job of FOLDER from any session (collectJob), or its
%     result from the pieces where it was collected before.
%   Part of MEXDIST_SLURM.
%
%   See also MEXDIST_SLURM, COLLECTJOB.

  switch op
    case 'wait'
      result = waitForJob(varargin{:});
    case 'collect'
      result = collect(varargin{:});
    otherwise
      error('mexdist_slurm_collect: unknown operation ''%s''.', op);
  end
end

% Polls the queue and the folder until every column is on disk; lost
% tasks' missing pieces go to a new array job, a task's error ends the job.
function result = waitForJob(folder, settings, progress)
  name = settings.name;
  opts = settings.opts;
  slurmFolder = fullfile(folder, 'slurm');
  cancelOnExit = onCleanup(@() mexdist_slurm_queue('cancel', name, opts, slurmFolder));
  submitted = zeros(1, settings.columns);
  rounds = mexdist_slurm_files('rounds', slurmFolder);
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
    [states, answered] = mexdist_slurm_queue('states', name, opts, rounds);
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
        [state, node] = mexdist_slurm_queue('state', states, id);
        why = '';
        if mexdist_slurm_queue('active', state)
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
            system(sprintf('scancel %s >/dev/null 2>&1', mexdist_slurm_queue('quote', id)));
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
      mexdist_slurm_queue('submit', name, folder, opts, firsts, lasts, numel(rounds) + 1);
      rounds = mexdist_slurm_files('rounds', slurmFolder);
      submitted = submitted + missing;
    end
    pause(opts.poll);
  end
  % The inputs, scripts and logs are no longer needed; the pieces and the
  % description stay, so that a call again reads them back.
  clear cancelOnExit;
  progress(true(1, settings.columns), printed);
  mexdist_slurm_files('remove', slurmFolder);
  result = mexdist_checkpoint('assemble', settings.rows, settings.columns, pieces.firsts, pieces.blocks);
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
