function status = demo_figures(examplesDir, distDir, helpersDir)
% DEMO_FIGURES  The demo's two jobs as make demo runs them (the modules of
% DIST_DIR, the helpers of HELPERS_DIR, the figures drawn by gnuplot), on
% small data, into a temporary folder: both run through and write their
% figures as PNG images of a sensible size.
% Returns 0 when both figures were written, 1 otherwise.
  warning('off', 'Octave:shadowed-function');
  addpath(helpersDir);
  addpath(distDir);
  addpath(examplesDir);
  demo_graphics();
  outdir = tempname();
  mkdir(outdir);
  failures = {};
  try
    demo_half_moons(outdir, 60);
    demo_digits(outdir, 2);
  catch err
    failures{end + 1} = sprintf('the demo stopped: %s', err.message);
  end
  for name = {'half-moons.png', 'digits.png'}
    problem = png_problem(fullfile(outdir, name{1}));
    if ~isempty(problem)
      failures{end + 1} = sprintf('%s: %s', name{1}, problem); %#ok<AGROW>
    end
  end
  confirm_recursive_rmdir(false);
  rmdir(outdir, 's');
  status = report_failures('demo figures', failures);
end

% Empty when FILE starts as a PNG image at least 300 by 200 pixels does;
% otherwise what is wrong.
function problem = png_problem(file)
  problem = '';
  fid = fopen(file, 'r', 'ieee-be');
  if fid < 0
    problem = 'not written';
    return;
  end
  signature = fread(fid, 8, 'uint8')';
  fseek(fid, 12, 'bof');
  chunk = char(fread(fid, 4, 'char')');
  size = fread(fid, 2, 'uint32')';
  fclose(fid);
  if ~isequal(signature, [137 80 78 71 13 10 26 10]) || ~strcmp(chunk, 'IHDR')
    problem = 'not a PNG image';
  elseif numel(size) < 2 || any(size < [300 200])
    problem = sprintf('only %s pixels', mat2str(size));
  end
end
