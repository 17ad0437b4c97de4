function status = mexdist_slurm_task()
%MEXDIST_SLURM_TASK  One task of a Slurm job, run in the job folder.
%   status = mexdist_slurm_task() computes the task's pieces on its
%   SLURM_CPUS_PER_TASK threads, each written as a checkpoint, a heartbeat
%   after each; an error is written for the client, which raises it. The
%   job script runs it through mexdist_slurm('task'). Part of MEXDIST_SLURM.
%
%   See also MEXDIST_SLURM.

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
    mexdist_slurm_files('save', 'mexdist', fullfile(slurmFolder, sprintf('error-%d-%d.mat', round, taskId)), ...
                        'err', err);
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
