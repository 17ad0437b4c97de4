function varargout = collectJob(folder)
%COLLECTJOB  The result of a driver's Slurm job submitted without waiting.
%   result = collectJob(folder)
%   [idx, dist] = collectJob(folder)     (a job of distortionNeighbours)
%
%   FOLDER is the 'Checkpoint' folder of a call of distortionDistances,
%   rhoPathDistances or distortionNeighbours with 'Cluster', 'slurm' and
%   the Slurm setting Wait false. collectJob waits for the job's tasks, from this session or any
%   other that sees the folder and the Slurm queue: tasks that failed or
%   were lost have their missing pieces submitted again, as the driver
%   does while it waits, and Ctrl-C cancels the tasks still queued or
%   running (the finished pieces stay). The result is the driver's, bit
%   for bit and in its form (idx and dist for distortionNeighbours); afterwards the folder keeps the pieces and the description
%   of the job, so that the driver called again reads them back.
%
%   Example (on a cluster):
%     folder = distortionDistances(featA, featB, countA, countB, rows, cols, 2, ...
%                                  'Cluster', 'slurm', 'Checkpoint', '/shared/job1', ...
%                                  'Slurm', struct('Wait', false));
%     % later, in any session:
%     dist = collectJob('/shared/job1');
%
%   See also DISTORTIONDISTANCES, RHOPATHDISTANCES, DISTORTIONNEIGHBOURS.

  if nargin ~= 1 || ~ischar(folder) || isempty(folder)
    error('collectJob:usage', 'collectJob: usage: result = collectJob(folder)');
  end
  result = mexdist_slurm('collect', folder);
  if strcmp(mexdist_checkpoint('driver', folder), 'distortionNeighbours')
    [varargout{1:2}] = mexdist_neighbours_result(result);
  else
    varargout{1} = result;
  end
end
