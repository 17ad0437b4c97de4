function failures = slurm_attacks(part, distDir, cluster, jobs)
% SLURM_ATTACKS  Parts of the Slurm suite on job folders and settings that
% went wrong for users or were tampered with:
%   'folders'     'Wait', 'no' refused with the setting's message; a folder
%                 name with % refused before anything is made; names with
%                 * and [ work; a slurm folder that is a link of the user's
%                 own works and, the job done, only the job's files go from
%                 what it points to; 'Wait', false for distortionNeighbours
%                 returns the folder, and collectJob its idx and dist;
%   'controller'  the controller stopped (SIGSTOP) once the job is
%                 submitted: the error's "has not answered for N s" is the
%                 time since the last answer, and it comes StallSeconds
%                 after the stop, give or take one blocked squeue.
% Returns the failures' texts.
  switch part
    case 'folders'
      failures = folders(jobs);
    case 'controller'
      failures = controller(cluster, jobs);
  end
end

function same = identical(a, b)
  same = isequal(size(a), size(b)) && isequal(typecast(a(:), 'uint64'), typecast(b(:), 'uint64'));
end

function settings = fast(varargin)
  settings = struct('Tasks', 2, 'Poll', 0.5, 'StallSeconds', 20);
  for i = 1:2:numel(varargin)
    settings.(varargin{i}) = varargin{i + 1};
  end
end

function failures = folders(jobs)
  failures = {};
  rand('twister', 3);
  feat = distortionFeatures(rand(10, 10, 24));
  whole = brevane5(feat, feat, 24, 24, 10, 10, 1);
  run = @(folder, settings) distortionDistances(feat, feat, 24, 24, 10, 10, 1, 'PieceSize', 6, ...
                                                'Cluster', 'slurm', 'Checkpoint', folder, 'Slurm', settings);
  message = message_of(@() run(fullfile(jobs, 'wait-no'), fast('Wait', 'no')));
  if isempty(strfind(message, 'the Slurm setting ''Wait'' must be true or false'))
    failures{end + 1} = sprintf('Wait ''no'': "%s"', message);
  end
  percent = fullfile(jobs, 'p%j');
  message = message_of(@() run(percent, fast()));
  if isempty(strfind(message, 'must not hold %')) || exist(percent, 'dir')
    failures{end + 1} = sprintf('a folder with %%: "%s"', message);
  end
  for name = {'star*', 'br[ack'}
    got = run(fullfile(jobs, name{1}), fast());
    if ~identical(got, whole)
      failures{end + 1} = sprintf('folder %s: not exact', name{1}); %#ok<AGROW>
    end
  end
  % The slurm folder a link of the user's own to a folder with a file of
  % its own: the job runs; the job's files go, the file and the link (which
  % the job did not make) stay.
  folder = fullfile(jobs, 'linked');
  target = fullfile(jobs, 'link-target');
  mkdir(folder);
  mkdir(target);
  system(sprintf('chmod 700 %s %s', folder, target));
  fid = fopen(fullfile(target, 'precious.txt'), 'w');
  fprintf(fid, 'kept');
  fclose(fid);
  system(sprintf('ln -s %s %s/slurm', target, folder));
  got = run(folder, fast());
  left = dir(target);
  if ~identical(got, whole) || ~isequal(sort({left.name}), {'.', '..', 'precious.txt'}) || ...
     ~exist(fullfile(folder, 'slurm'), 'dir')
    failures{end + 1} = sprintf('a linked slurm folder: exact %d, the target holds %s', ...
                                identical(got, whole), strjoin({left.name}, ' '));
  end
  % distortionNeighbours without waiting, collected in this session.
  folder = fullfile(jobs, 'neighbours-later');
  returned = distortionNeighbours(feat, feat, 24, 24, 10, 10, 1, 3, 'PieceSize', 6, 'Cluster', 'slurm', ...
                                  'Checkpoint', folder, 'Slurm', fast('Wait', false));
  [idx, dist] = collectJob(folder);
  [sorted, order] = sort(whole, 2);
  if ~strcmp(returned, folder) || ~isequal(idx, order(:, 1:3)') || ~identical(dist, sorted(:, 1:3)')
    failures{end + 1} = sprintf('distortionNeighbours, Wait false: returned "%s"', num2str(returned));
  end
end

function failures = controller(cluster, jobs)
  failures = {};
  rand('twister', 4);
  feat = distortionFeatures(rand(10, 10, 24));
  folder = fullfile(jobs, 'silent-controller');
  controllerPid = strtrim(fileread(fullfile(cluster, 'slurmctld.pid')));
  stoppedAt = [tempname() '.time'];
  % Once the array job is submitted: the controller stopped, the time noted.
  watcher = system(sprintf(['until [ -f %s/slurm/round-1.id ]; do sleep 0.05; done; ' ...
                            'kill -STOP %s; date +%%s.%%N > %s'], folder, controllerPid, stoppedAt), ...
                   false, 'async');
  message = message_of(@() distortionDistances(feat, feat, 24, 24, 10, 10, 1, 'PieceSize', 1, ...
                                               'Cluster', 'slurm', 'Checkpoint', folder, ...
                                               'Slurm', fast('StallSeconds', 15, 'Tasks', 1))); %#ok<NASGU>
  ended = time();
  system(sprintf('kill -CONT %s', controllerPid));
  waitpid(watcher);
  stopped = NaN;
  if exist(stoppedAt, 'file')
    stopped = str2double(fileread(stoppedAt));
    delete(stoppedAt);
  end
  said = str2double(regexp(message, 'has not answered for (\d+) s', 'tokens', 'once'));
  if isempty(said) || ~(said >= 15) || ~(abs((ended - stopped) - said) < 5)
    failures{end + 1} = sprintf('a silent controller: the error came %.0f s after the stop: "%s"', ...
                                ended - stopped, message);
  end
  system('scancel -u "$(id -un)" >/dev/null 2>&1');
end
