function status = slurm_suite(distDir, cluster, jobs, only)
% SLURM_SUITE  The drivers' Slurm engine on the cluster of CLUSTER (started
% by slurm_cluster.sh, SLURM_CONF set), job folders under JOBS:
%   - each driver gives one whole call bit for bit, and leaves only its
%     pieces and description in the folder and no task in the queue;
%   - tasks that always fail end the job, after the retries, with their
%     state and log in the error;
%   - a task killed with SIGKILL mid-job: seen (its state and log in the
%     message), its pieces submitted again, the result exact;
%   - the client interrupted (SIGINT) while it waits: the array job is
%     cancelled, the pieces stay, and a call again finishes the job; the
%     client killed with SIGKILL: called again it waits for the same array
%     job and submits nothing more;
%   - 'Wait' false, and collectJob in a fresh session;
%   - settings that would reach a shell are refused or passed as one word;
%   - folders and settings that went wrong or were tampered with, and a
%     controller that stops answering (SLURM_ATTACKS);
%   - a node frozen mid-job (every process of its namespace stopped) is
%     noticed, its pieces go to the other node, the result exact.
% ONLY, if given, runs the parts whose names hold it. Returns 0 when
% everything passed, 1 otherwise.
  addpath(distDir);
  mode = strtrim(fileread(fullfile(cluster, 'mode')));
  fprintf('slurm suite: %s\n', mode);
  parts = {@() drivers_exact(jobs), @() failing_tasks(jobs), @() killed_task(jobs), ...
           @() interrupted_client(distDir, jobs), @() collected_later(distDir, jobs), @() shell_safety(jobs), ...
           @() slurm_attacks('folders', distDir, cluster, jobs), ...
           @() slurm_attacks('controller', distDir, cluster, jobs)};
  if strcmp(mode, 'namespaces')
    parts{end + 1} = @() frozen_node(cluster, jobs);
  else
    fprintf('slurm suite: one node only; the frozen node case needs two\n');
  end
  if nargin > 3
    parts = parts(cellfun(@(p) ~isempty(strfind(func2str(p), only)), parts));
  end
  failures = run_parts(parts);
  status = report_failures('slurm suite', failures);
end

function same = identical(a, b)
  same = isnumeric(a) && strcmp(class(a), class(b)) && isequal(size(a), size(b)) && ...
         isequal(typecast(a(:), 'uint64'), typecast(b(:), 'uint64'));
end

% A random graph of 100000 nodes, 8 neighbours each: 18 ms a source.
function [D2, NN] = graph()
  rand('twister', 7);
  n = 100000;
  NN = int32(ceil(n * rand(8, n)));
  D2 = rand(8, n);
end

function E2 = firstOf(D2, NN, subset, rho)
  [E2, ~] = tamsellConn(D2, NN, subset, rho);
end

function settings = fast(varargin)
  settings = struct('Tasks', 4, 'Poll', 0.5, 'StallSeconds', 20);
  for i = 1:2:numel(varargin)
    settings.(varargin{i}) = varargin{i + 1};
  end
end

% The k nearest B images of each A image as a stable sort of the matrix
% gives them: their indices, then their distances, a column per A image.
function found = sortedNeighbours(dist, k)
  [sorted, order] = sort(dist, 2);
  found = [order(:, 1:k)'; sorted(:, 1:k)'];
end

function found = bothOf(driver, varargin)
  [idx, dist] = driver(varargin{:});
  found = [idx; dist];
end

% Tasks of the user still queued or running.
function count = activeTasks()
  [~, out] = system('squeue -h -r -t PENDING,RUNNING,CONFIGURING,COMPLETING -o %i');
  count = numel(regexp(out, '\d+_\d+'));
end

function failures = drivers_exact(jobs)
  failures = {};
  rand('twister', 5);
  images = uint8(255 * rand(12, 10, 50));
  feat = distortionFeatures(images);
  featB = feat(:, :, 1:37, :);
  [D2, NN] = graph();
  subset = 1:997:100000;
  cases = {
    'distortion', @() brevane5(feat, featB, 50, 37, 12, 10, 2), ...
        @(folder) distortionDistances(feat, featB, 50, 37, 12, 10, 2, 'PieceSize', 5, 'Cluster', 'slurm', ...
                                      'Checkpoint', folder, 'Slurm', fast())
    'rho-path', @() firstOf(D2, NN, subset, 0), ...
        @(folder) rhoPathDistances(D2, NN, subset, 0, 'PieceSize', 9, 'Cluster', 'slurm', ...
                                   'Checkpoint', folder, 'Slurm', fast('CpusPerTask', 2))
    'neighbours', @() sortedNeighbours(brevane5(feat, featB, 50, 37, 12, 10, 2), 4), ...
        @(folder) bothOf(@distortionNeighbours, feat, featB, 50, 37, 12, 10, 2, 4, 'PieceSize', 9, ...
                         'Cluster', 'slurm', 'Checkpoint', folder, 'Slurm', fast())
    'distortion, images', @() brevane5(feat, featB, 50, 37, 12, 10, 2), ...
        @(folder) distortionDistances(images, images(:, :, 1:37), 2, 'PieceSize', 5, 'Cluster', 'slurm', ...
                                      'Checkpoint', folder, 'Slurm', fast())
    'neighbours, images', @() sortedNeighbours(brevane5(feat, featB, 50, 37, 12, 10, 2), 4), ...
        @(folder) bothOf(@distortionNeighbours, images, images(:, :, 1:37), 2, 4, 'PieceSize', 9, ...
                         'Cluster', 'slurm', 'Checkpoint', folder, 'Slurm', fast('CpusPerTask', 2))
  };
  for i = 1:size(cases, 1)
    folder = fullfile(jobs, ['exact-' cases{i, 1}]);
    got = cases{i, 3}(folder);
    left = dir(folder);
    left = setdiff({left.name}, {'.', '..', 'job.txt'});
    if ~identical(got, cases{i, 2}())
      failures{end + 1} = sprintf('%s through Slurm differs from one call', cases{i, 1}); %#ok<AGROW>
    end
    if ~all(strncmp(left, 'piece-', 6)) || activeTasks() ~= 0
      failures{end + 1} = sprintf('%s: left %s and %d tasks', cases{i, 1}, strjoin(left, ' '), activeTasks()); %#ok<AGROW>
    end
  end
end

% Tasks whose command fails at once: submitted again once (Retries 1),
% then the job ends with the loss in its message, no task left waiting.
function failures = failing_tasks(jobs)
  failures = {};
  [D2, NN] = graph();
  message = '';
  try
    evalc(['rhoPathDistances(D2, NN, 1:50, 2, ''PieceSize'', 10, ''Cluster'', ''slurm'', ' ...
           '''Checkpoint'', fullfile(jobs, ''failing''), ''Slurm'', fast(''Command'', ''/bin/false'', ''Retries'', 1));']);
  catch err
    message = err.message;
  end
  if isempty(regexp(message, 'pieces of the job were lost 2 times; .* task \d+_\d ended FAILED on n\d', 'once')) || ...
     activeTasks() ~= 0
    failures{end + 1} = sprintf('failing tasks: "%s", %d tasks left', message, activeTasks());
  end
end

% A shell in the background that waits for CONDITION (shell code) and
% then runs ACTION; killed by the returned cleanup if still waiting.
function cleanup = whenThen(condition, action)
  pid = system(sprintf('exec sh -c %s', quoted(sprintf('while ! (%s); do sleep 0.1; done; %s', condition, action))), ...
               false, 'async');
  cleanup = onCleanup(@() stopShell(pid));
end

function stopShell(pid)
  kill(pid, 9);
  waitpid(pid);
end

function text = quoted(text)
  text = ['''' strrep(text, '''', '''\''''') ''''];
end

function failures = killed_task(jobs)
  failures = {};
  [D2, NN] = graph();
  subset = 1:200:100000;
  folder = fullfile(jobs, 'killed-task');
  slurmFolder = fullfile(folder, 'slurm');
  % Once task 0 has written two pieces, its Octave is killed.
  watcher = whenThen(sprintf('[ "$(grep -c written %s/log-1-0.txt 2>/dev/null)" -ge 2 ] 2>/dev/null', slurmFolder), ...
                     sprintf('kill -9 $(cut -d" " -f1 %s/beat-1-0)', slurmFolder)); %#ok<NASGU>
  text = evalc(['E2 = rhoPathDistances(D2, NN, subset, 2, ''PieceSize'', 10, ''Cluster'', ''slurm'', ' ...
                '''Checkpoint'', folder, ''Slurm'', fast());']);
  exact = identical(E2, firstOf(D2, NN, subset, 2));
  if ~exact || isempty(regexp(text, 'task \d+_0 ended FAILED on n\d', 'once')) || isempty(strfind(text, 'End of its log'))
    failures{end + 1} = sprintf('killed task: exact %d, output "%s"', exact, text);
  end
end

% The client as a session of its own, started on a job of about 20 s.
function [shell, output, script] = client(distDir, folder, settings)
  script = [tempname() '.m'];
  output = [tempname() '.txt'];
  fid = fopen(script, 'w');
  fprintf(fid, ['addpath(''%s''); rand(''twister'', 7); n = 100000; NN = int32(ceil(n * rand(8, n))); ' ...
                'D2 = rand(8, n);\nE2 = rhoPathDistances(D2, NN, 1:200:100000, 2, ''PieceSize'', 10, ' ...
                '''Cluster'', ''slurm'', ''Checkpoint'', ''%s'', ''Progress'', true, ''Slurm'', %s);\n' ...
                'disp(''job completed'');\n'], distDir, folder, settings);
  fclose(fid);
  shell = system(sprintf('exec octave-cli --no-init-file --quiet %s > %s 2>&1', script, output), false, 'async');
end

function count = pieces(folder)
  count = numel(dir(fullfile(folder, 'piece-*.bin')));
end

function failures = interrupted_client(distDir, jobs)
  failures = {};
  [D2, NN] = graph();
  whole = firstOf(D2, NN, 1:200:100000, 2);
  for signal = [2 9]
    folder = fullfile(jobs, sprintf('client-signal-%d', signal));
    [shell, output, script] = client(distDir, folder, 'struct(''Tasks'', 2, ''Poll'', 0.5)');
    started = wait_for(@() pieces(folder) >= 4, 60);
    kill(shell, signal);
    ended = wait_for(@() waitpid(shell, WNOHANG()) == shell, 20);
    if ~ended
      kill(shell, 9);
      waitpid(shell);
    end
    text = fileread(output);
    delete(script);
    delete(output);
    present = pieces(folder);
    if signal == 2
      % Cancelled: nothing of the job runs or waits any more.
      cancelled = wait_for(@() activeTasks() == 0, 10);
      if ~started || ~ended || ~cancelled || ~isempty(strfind(text, 'job completed')) || ...
         isempty(strfind(text, 'cancelled the Slurm tasks')) || present >= 50
        failures{end + 1} = sprintf('SIGINT: started %d, ended %d, cancelled %d, %d pieces, output "%s"', ...
                                    started, ended, cancelled, present, text); %#ok<AGROW>
      end
    elseif ~started || ~ended || activeTasks() == 0
      failures{end + 1} = sprintf('SIGKILL: started %d, ended %d, %d tasks still running', ...
                                  started, ended, activeTasks()); %#ok<AGROW>
    end
    % Called again: the job finishes from the pieces on disk; after a
    % SIGKILL it waits for the array job still running, submitting none.
    text = evalc(['E2 = rhoPathDistances(D2, NN, 1:200:100000, 2, ''PieceSize'', 10, ''Cluster'', ''slurm'', ' ...
                  '''Checkpoint'', folder, ''Progress'', true, ''Slurm'', fast(''Tasks'', 2));']);
    found = regexp(text, '100% of the work \((\d+) pieces found in the checkpoint\)', 'tokens', 'once');
    % The cancelled tasks' Octave wrote no octave-workspace into the folder.
    if ~identical(E2, whole) || isempty(found) || str2double(found{1}) < present || ...
       exist(fullfile(folder, 'octave-workspace'), 'file')
      failures{end + 1} = sprintf('signal %d, called again: exact %d, output "%s"', signal, ...
                                  identical(E2, whole), text); %#ok<AGROW>
    end
  end
end

function failures = collected_later(distDir, jobs)
  failures = {};
  rand('twister', 9);
  feat = distortionFeatures(rand(10, 10, 30));
  folder = fullfile(jobs, 'later');
  returned = distortionDistances(feat, feat, 30, 30, 10, 10, 1, 'PieceSize', 4, 'Cluster', 'slurm', ...
                                 'Checkpoint', folder, 'Slurm', fast('Wait', false));
  result = [tempname() '.mat'];
  status = system(sprintf(['octave-cli --no-init-file --quiet --eval "addpath(''%s''); ' ...
                           'dist = collectJob(''%s''); save(''-binary'', ''%s'', ''dist'')" >/dev/null 2>&1'], ...
                          distDir, folder, result));
  loaded = struct('dist', []);
  if exist(result, 'file')
    loaded = load(result);
    delete(result);
  end
  if ~strcmp(returned, folder) || status ~= 0 || ~identical(loaded.dist, brevane5(feat, feat, 30, 30, 10, 10, 1))
    failures{end + 1} = sprintf('Wait false: returned "%s", collectJob status %d', num2str(returned), status);
  end
end

% Values that would run a command if a shell read them: refused where they
% cannot be what sbatch wants, passed to sbatch as one word otherwise.
function failures = shell_safety(jobs)
  failures = {};
  marker = [tempname() '-ran'];
  feat = distortionFeatures(rand(8, 8, 6));
  run = @(settings) distortionDistances(feat, feat, 6, 6, 8, 8, 1, 'Cluster', 'slurm', ...
                                        'Checkpoint', fullfile(jobs, 'shell'), 'Slurm', settings);
  refused = {
    struct('Partition', ['test;touch ' marker])
    struct('Time', ['1:00$(touch ' marker ')'])
    struct('Memory', '1G`touch x`')
    struct('Command', ['octave-cli;touch ' marker])
    struct('Extra', {{['x; touch ' marker]}})
  };
  for i = 1:numel(refused)
    message = message_of(@() run(refused{i}));
    if isempty(strfind(message, 'the Slurm setting'))
      failures{end + 1} = sprintf('shell: setting %d: "%s"', i, message); %#ok<AGROW>
    end
  end
  got = run(fast('Extra', {['--comment=$(touch ' marker ')'], '--job-name=a b;c'}));
  if ~identical(got, brevane5(feat, feat, 6, 6, 8, 8, 1)) || exist(marker, 'file')
    failures{end + 1} = 'shell: an sbatch argument was read by a shell';
  end
end

% Every process of node n2 (slurmd, the step daemons, the tasks) stopped
% once a task there has written a piece; the controller or the heartbeat
% shows the node lost, the pieces go to n1. The processes are let go and
% the node returns before the suite ends.
function failures = frozen_node(cluster, jobs)
  failures = {};
  [D2, NN] = graph();
  subset = 1:200:100000;
  folder = fullfile(jobs, 'frozen-node');
  slurmFolder = fullfile(folder, 'slurm');
  namespace = [strtrim(fileread(fullfile(cluster, 'tag'))) 'n2'];
  stopped = [tempname() '.pids'];
  watcher = whenThen(sprintf('grep -l "n2$" %s/beat-1-* >/dev/null 2>&1 && grep -q written $(grep -l "n2$" %s/beat-1-* | head -1 | sed "s/beat-/log-/; s/$/.txt/")', ...
                             slurmFolder, slurmFolder), ...
                     sprintf('ip netns pids %s > %s; kill -STOP $(cat %s)', namespace, stopped, stopped)); %#ok<NASGU>
  clock = tic;
  text = evalc(['E2 = rhoPathDistances(D2, NN, subset, 2, ''PieceSize'', 10, ''Cluster'', ''slurm'', ' ...
                '''Checkpoint'', folder, ''Slurm'', fast(''Tasks'', 4, ''CpusPerTask'', 2, ''StallSeconds'', 15));']);
  seconds = toc(clock);
  frozen = exist(stopped, 'file') && ~isempty(strtrim(fileread(stopped)));
  if frozen
    system(sprintf('kill -CONT $(cat %s) 2>/dev/null', stopped));
    delete(stopped);
  end
  fprintf('frozen node: the job took %.1f s; %s\n', seconds, strtrim(strjoin(regexp(text, 'task \S+ [^.]*', 'match'), '; ')));
  exact = identical(E2, firstOf(D2, NN, subset, 2));
  if ~frozen || ~exact || ...
     isempty(regexp(text, 'task \d+_\d+ (ended NODE_FAIL on n2|sent no heartbeat for \d+ s \(state RUNNING on n2\))', 'once'))
    failures{end + 1} = sprintf('frozen node: frozen %d, exact %d, output "%s"', frozen, exact, text);
  end
  % The node back (ReturnToService=2), so that the cluster stops cleanly.
  wait_for(@() system('sinfo -h -n n2 -o %t | grep -q idle') == 0, 60);
end
