function varargout = mexdist_slurm_queue(op, varargin)
%MEXDIST_SLURM_QUEUE  Submission of a Slurm job's pieces and what the queue says of them.
%   mexdist_slurm_queue('submit', name, folder, opts, firsts, lasts, round)
%     submits the pieces FIRSTS(k):LASTS(k) as array job ROUND.
%   text = mexdist_slurm_queue('script', command)
%     the job script that runs a task with COMMAND.
%   [states, answered] = mexdist_slurm_queue('states', name, opts, rounds)
%     the states of the job's array tasks, and whether squeue answered.
%   [state, node] = mexdist_slurm_queue('state', states, id)
%     the state of task ID and its node.
%   yes = mexdist_slurm_queue('active', state)
%     whether a task in STATE may still write pieces.
%   ids = mexdist_slurm_queue('activeIds', rounds, states)
%     the tasks of the job still queued or running.
%   mexdist_slurm_queue('cancel', name, opts, slurmFolder)
%     cancels them.
%   quoted = mexdist_slurm_queue('quote', text)
%     TEXT as one word of the shell.
%   Part of MEXDIST_SLURM.
%
%   See also MEXDIST_SLURM.

  switch op
    case 'submit'
      submit(varargin{:});
    case 'script'
      varargout{1} = jobScript(varargin{:});
    case 'states'
      [varargout{1:max(nargout, 1)}] = queueStates(varargin{:});
    case 'state'
      [varargout{1:max(nargout, 1)}] = stateOf(varargin{:});
    case 'active'
      varargout{1} = isActive(varargin{:});
    case 'activeIds'
      varargout{1} = activeIds(varargin{:});
    case 'cancel'
      cancelActive(varargin{:});
    case 'quote'
      varargout{1} = shellQuoted(varargin{:});
    otherwise
      error('mexdist_slurm_queue: unknown operation ''%s''.', op);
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
  mexdist_slurm_files('save', name, fullfile(slurmFolder, sprintf('round-%d.mat', round)), 'plan', plan);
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
  mexdist_slurm_files('text', name, fullfile(slurmFolder, sprintf('round-%d.id', round)), id{1});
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
  rounds = mexdist_slurm_files('rounds', slurmFolder);
  ids = activeIds(rounds, queueStates(name, opts, rounds));
  if ~isempty(ids)
    system(['scancel ' strjoin(cellfun(@shellQuoted, ids, 'UniformOutput', false), ' ') ' >/dev/null 2>&1']);
    fprintf('\n%s: cancelled the Slurm tasks %s; the finished pieces stay in %s.\n', name, ...
            strjoin(ids, ' '), fileparts(slurmFolder));
  end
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
