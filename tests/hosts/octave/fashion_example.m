function status = fashion_example(examplesDir, distDir, helpersDir)
% FASHION_EXAMPLE  examples/fashion_mnist.m as the README runs it, from a
% fresh octave-cli with DIST_DIR (the modules and their helpers, which must
% be those of HELPERS_DIR) on the path, on the first 300 test images and
% into a temporary folder: it
% exits 0, prints the three test errors and the confusion matrix, and writes
% its figure. Where the data set is not installed, nothing is run.
% Returns 0 when it ran as said, 1 otherwise.
  if ~exist('/usr/share/datasets/fashion-mnist', 'dir')
    fprintf('fashion example: the data set is not installed, not run\n');
    status = 0;
    return;
  end
  if ~strcmp(fileread(fullfile(distDir, 'readIdx.m')), fileread(fullfile(helpersDir, 'readIdx.m')))
    fprintf('fashion example: %s does not hold the helpers of %s\n', distDir, helpersDir);
    status = 1;
    return;
  end
  outdir = tempname();
  mkdir(outdir);
  cleanup = onCleanup(@() rmdir(outdir, 's'));
  command = sprintf(['HOME=%s octave-cli --no-gui --no-window-system --no-init-file --no-history ' ...
                     '--quiet --eval "warning(''off'', ''Octave:shadowed-function''); ' ...
                     'addpath(''%s''); fashionTestCount = 300; ' ...
                     'fashionOutput = ''%s''; run(''%s'')" 2>&1'], ...
                    outdir, distDir, outdir, fullfile(examplesDir, 'fashion_mnist.m'));
  [code, text] = system(command);
  failures = {};
  if code ~= 0
    failures{end + 1} = sprintf('exit status %d: %s', code, text);
  end
  for expected = {'3 neighbours voting:', 'nearest neighbour:   ', 'Euclidean distance of the pixels', ...
                  'true\given', 'figure: '}
    if isempty(strfind(text, expected{1}))
      failures{end + 1} = sprintf('no "%s" in the output: %s', expected{1}, text); %#ok<AGROW>
    end
  end
  info = dir(fullfile(outdir, 'fashion_mnist.png'));
  if isempty(info) || info.bytes < 10000
    failures{end + 1} = 'the figure was not written';
  end
  status = report_failures('fashion example', failures);
end
