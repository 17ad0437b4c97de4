function run_slurm(distDir, jobsDir, imagesB)
% RUN_SLURM  One distortion job (2000 images of 16 x 16 pixels against
% IMAGES_B, default 400, radius 2) as one module call, on 8 threads of this
% process and through the Slurm of SLURM_CONF as one array job of 2 tasks
% of 4 CPUs each (8 cores too), its job folder in JOBS_DIR. Every result is
% checked bit for bit against the one call. bench/run_slurm.sh starts a
% cluster on this machine for it (two nodes of 4 CPUs).
  if nargin < 3
    imagesB = 400;
  end
  addpath(distDir);
  rand('twister', 1);
  feat = distortionFeatures(rand(16, 16, 2000));
  run = @(varargin) distortionDistances(feat, feat, 2000, imagesB, 16, 16, 2, 'Progress', false, varargin{:});
  [~, load] = system('uptime');
  fprintf('\ndistortion 2000 x %d, 16 x 16, r = 2 (%d cores; uptime: %s)\n', imagesB, nproc(), strtrim(load));
  clock = tic;
  whole = brevane5(feat, feat, 2000, imagesB, 16, 16, 2);
  base = toc(clock);
  fprintf('%-40s %8.2f s\n', 'one module call', base);
  runs = {
    '8 threads of this process', {'Threads', 8}
    'Slurm, 2 tasks of 4 CPUs', {'Cluster', 'slurm', 'Checkpoint', fullfile(jobsDir, sprintf('bench-%d-%d', imagesB, getpid())), ...
                                 'Slurm', struct('Tasks', 2, 'CpusPerTask', 4, 'Poll', 0.5)}
  };
  for i = 1:size(runs, 1)
    clock = tic;
    got = run(runs{i, 2}{:});
    seconds = toc(clock);
    same = isequal(typecast(got(:), 'uint64'), typecast(whole(:), 'uint64'));
    fprintf('%-40s %8.2f s  %5.2fx  %s\n', runs{i, 1}, seconds, base / seconds, ...
            ifelse_text(same, 'same bits', 'DIFFERENT'));
  end
end

function text = ifelse_text(condition, yes, no)
  text = no;
  if condition
    text = yes;
  end
end
