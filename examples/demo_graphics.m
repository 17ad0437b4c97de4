function demo_graphics()
%DEMO_GRAPHICS  Chooses how the demo's figures are drawn.
%   octave-cli has no display: in Octave, gnuplot draws the invisible
%   figures straight into the PNG files. MATLAB draws them itself.
  if exist('OCTAVE_VERSION', 'builtin')
    warning('off', 'Octave:gnuplot-graphics');
    graphics_toolkit('gnuplot');
  end
end
