function run_scaling(distDir, triad, only)
% RUN_SCALING  The scaling table of the big-job drivers on the threaded
% engine, measured in one run: one whole call of the single-threaded module,
% then at 1, 2, 4, 8 and all threads (no more than the cores this process
% may run on) the engine's call of the whole range and the driver, for
% three jobs:
%   - distortion: 2000 x 2000 images of 16 x 16 pixels, radius 2;
%   - rho-path: 64 sources on the 10-nearest-neighbour graph of 10^6
%     random points in 3-D, rho = 2 (bound by memory: the machine's
%     streaming bandwidth, from the triad program TRIAD, is shown beside it);
%   - the same on 2*10^5 points: many short columns.
% Each run once; every result checked bit for bit against the whole call.
% Then each driver's peak resident size at all threads in a fresh process,
% against its inputs and result. ONLY, if given, is a cell of the jobs'
% first words to run ('distortion', 'rho-path').
  addpath(distDir);
  if nargin < 3
    only = {'distortion', 'rho-path'};
  end
  cores = mexdist_engine('cores');
  threads = unique(min([1 2 4 8 cores], cores));
  rand('twister', 1);
  feat = distortionFeatures(rand(16, 16, 2000));
  [D2, NN] = knnGraph(rand(3, 1e6), 10);
  graphFile = [tempname() '.mat'];
  save('-binary', graphFile, 'D2', 'NN');
  removeGraph = onCleanup(@() delete(graphFile));
  subset = round(linspace(1, 1e6, 64));
  [D2s, NNs] = knnGraph(rand(3, 2e5), 10);
  small = round(linspace(1, 2e5, 64));
  % name, the whole call, the engine's whole range, the driver
  jobs = {
    'distortion 2000 x 2000, 16 x 16, r = 2', @() brevane5(feat, feat, 2000, 2000, 16, 16, 2), ...
        @(t) mexdist_engine('distortion', feat, feat, 2000, 2000, 16, 16, 2, 1, 2000, t), ...
        @(t) distortionDistances(feat, feat, 2000, 2000, 16, 16, 2, 'Progress', false, 'Threads', t)
    'rho-path 64 sources, knn n = 10^6, k = 10', @() firstOf(D2, NN, subset), ...
        @(t) mexdist_engine('rhopath', D2, NN, subset, 2, 1, 64, t), ...
        @(t) rhoPathDistances(D2, NN, subset, 2, 'Progress', false, 'Threads', t)
    'rho-path 64 sources, knn n = 2*10^5, k = 10', @() firstOf(D2s, NNs, small), ...
        @(t) mexdist_engine('rhopath', D2s, NNs, small, 2, 1, 64, t), ...
        @(t) rhoPathDistances(D2s, NNs, small, 2, 'Progress', false, 'Threads', t)
  };
  [~, load] = system('uptime');
  fprintf('\nScaling of the drivers on the threaded engine (%d cores; uptime: %s)\n', cores, strtrim(load));
  fprintf('%-44s %-22s %9s %9s\n', 'job', 'run', 'seconds', 'speed-up');
  for i = 1:size(jobs, 1)
    if ~any(strncmp(jobs{i, 1}, only, 8))
      continue;
    end
    clock = tic;
    whole = jobs{i, 2}();
    base = toc(clock);
    fprintf('%-44s %-22s %9.2f %9s\n', jobs{i, 1}, 'one module call', base, '1.00');
    for t = threads
      clock = tic;
      got = jobs{i, 3}(t);
      engine = toc(clock);
      extra = sprintf('  (%.2f x P)', base / engine / t);
      if ~isequal(typecast(got(:), 'uint64'), typecast(whole(:), 'uint64'))
        extra = [extra '  DIFFERS from the whole call'];
      end
      clear got;
      fprintf('%-44s %-22s %9.2f %9.2f%s\n', '', sprintf('engine, %d threads', t), engine, ...
              base / engine, extra);
      clock = tic;
      got = jobs{i, 4}(t);
      seconds = toc(clock);
      if t == 1
        extra = sprintf('  (%+.1f %% against the call)', 100 * (seconds / base - 1));
      else
        extra = sprintf('  (%.2f x P)', base / seconds / t);
      end
      extra = [extra sprintf(', %.2f x the engine', engine / seconds)];
      if ~isequal(typecast(got(:), 'uint64'), typecast(whole(:), 'uint64'))
        extra = [extra '  DIFFERS from the whole call'];
      end
      fprintf('%-44s %-22s %9.2f %9.2f%s\n', '', sprintf('driver, %d threads', t), seconds, ...
              base / seconds, extra);
      clear got;
    end
    clear whole;
  end
  [~, text] = system(sprintf('%s %s', triad, sprintf('%d ', threads)));
  bandwidth = sscanf(text, '%d %f', [2, Inf]);
  fprintf('streaming bandwidth (triad): %s\n', ...
          strjoin(arrayfun(@(k) sprintf('%.1f GB/s at %d threads', bandwidth(2, k), bandwidth(1, k)), ...
                           1:columns(bandwidth), 'UniformOutput', false), ', '));
  peaks = {
    'distortion', sprintf(['rand(''twister'', 1); feat = distortionFeatures(rand(16, 16, 2000)); ' ...
                           'inputs = numel(feat) * 8; result = 2000 * 2000 * 8; %s ' ...
                           'dist = distortionDistances(feat, feat, 2000, 2000, 16, 16, 2, ''Threads'', %d);'], ...
                          '%s', cores)
    'rho-path', sprintf(['load(''%s''); inputs = numel(D2) * 8 + numel(NN) * 4; result = 1e6 * 64 * 8; %s ' ...
                         'E2 = rhoPathDistances(D2, NN, round(linspace(1, 1e6, 64)), 2, ''Threads'', %d);'], ...
                        graphFile, '%s', cores)
  };
  reset = ['fid = fopen(''/proc/self/clear_refs'', ''w''); fprintf(fid, ''5''); fclose(fid); ' ...
           'base = kb(''VmRSS'');'];
  for i = 1:size(peaks, 1)
    if ~any(strncmp(peaks{i, 1}, only, 8))
      continue;
    end
    script = [tempname() '.m'];
    fid = fopen(script, 'w');
    fprintf(fid, ['1;\naddpath(''%s'');\nfunction v = kb(field)\n  t = fileread(''/proc/self/status'');\n' ...
                  '  v = sscanf(regexp(t, [field '':\\s*\\d+''], ''match'', ''once'')(numel(field) + 2:end), ''%%d'');\nend\n'], distDir);
    fprintf(fid, [peaks{i, 2} '\n'], reset);
    fprintf(fid, ['peak = (kb(''VmHWM'') - base) * 1024 + inputs;\n' ...
                  'printf(''%%.0f MB peak, inputs + result %%.0f MB: %%.3f x\\n'', peak / 2^20, ' ...
                  '(inputs + result) / 2^20, peak / (inputs + result));\n']);
    fclose(fid);
    [~, text] = system(sprintf('octave-cli --no-history --no-init-file --quiet %s 2>&1', script));
    delete(script);
    lines = strsplit(strtrim(text), sprintf('\n'));
    fprintf('peak resident size, %s at %d threads, fresh process: %s\n', peaks{i, 1}, cores, lines{end});
  end
  [~, load] = system('uptime');
  fprintf('uptime afterwards: %s\n', strtrim(load));
end

function E2 = firstOf(D2, NN, subset)
  [E2, ~] = tamsellConn(D2, NN, subset, 2);
end
