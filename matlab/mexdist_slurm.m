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
%   Its parts: MEXDIST_SLURM_OPTIONS (the settings), MEXDIST_SLURM_FILES
%   (the job folder), MEXDIST_SLURM_QUEUE (submission and the queue),
%   MEXDIST_SLURM_COLLECT (polling and collection), MEXDIST_SLURM_TASK (the
%   tasks' side).
%
%   See also DISTORTIONDISTANCES, RHOPATHDISTANCES, COLLECTJOB.

  switch op
    case 'options'
      varargout{1} = mexdist_slurm_options(varargin{:});
    case 'run'
      varargout{1} = runJob(varargin{:});
    case 'collect'
      varargout{1} = mexdist_slurm_collect('collect', varargin{:});
    case 'task'
      varargout{1} = mexdist_slurm_task();
    otherwise
      error('mexdist_slurm: unknown operation ''%s''.', op);
  end
end

% Writes the job folder, submits the pieces not yet on disk unless tasks of
% the job are still active, and waits for them (or returns the folder).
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
    mexdist_slurm_files('save', job.name, inputs, 'task', task);
  end
  settings = struct('name', job.name, 'rows', job.rows, 'columns', job.columns, 'opts', opts, ...
                    'pieceSize', max(lasts - firsts + 1), 'show', {show});
  mexdist_slurm_files('save', job.name, fullfile(slurmFolder, 'settings.mat'), 'settings', settings);
  mexdist_slurm_files('text', job.name, fullfile(slurmFolder, 'paths.txt'), mexdist_slurm_files('paths'));
  mexdist_slurm_files('text', job.name, fullfile(slurmFolder, 'job.sh'), ...
                      mexdist_slurm_queue('script', opts.command));
  rounds = mexdist_slurm_files('rounds', slurmFolder);
  if ~isempty(firsts) && ...
     isempty(mexdist_slurm_queue('activeIds', rounds, mexdist_slurm_queue('states', job.name, opts, rounds)))
    mexdist_slurm_queue('submit', job.name, folder, opts, firsts, lasts, numel(rounds) + 1);
  end
  if ~opts.wait
    fprintf(['%s: submitted to Slurm; collect the result with collectJob(''%s''), ' ...
             'from any session.\n'], job.name, folder);
    result = folder;
    return;
  end
  result = mexdist_slurm_collect('wait', folder, settings, progress);
end
