% make demo: the two jobs of mexdist on data the demo makes itself.
%   1. tamsellConn: rho-path distances on two noisy half-moons.
%   2. brevane5: nearest-neighbour classification of drawn digits with the
%      image distortion distance, against the Euclidean distance.
% Short tables go to the terminal, figures to examples/output/. Runs in GNU
% Octave and in MATLAB with the modules and matlab/ on the path (make demo
% puts dist/octave and matlab/ there).

here = fileparts(mfilename('fullpath'));
if isempty(which('knnGraph'))
  addpath(fullfile(here, '..', 'matlab'), '-end');   % the helpers, behind the modules
end
outdir = fullfile(here, 'output');
if ~exist(outdir, 'dir')
  mkdir(outdir);
end
demo_graphics();

started = tic;
demo_half_moons(outdir);
demo_digits(outdir);
progress('done in %.1f s; figures in %s\n', toc(started), outdir);
