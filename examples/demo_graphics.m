function demo_graphics()
%DEMO_GRAPHICS  Chooses how the demo's figures are drawn.
%   octave-cli has no display: in Octave, gnuplot draws the invisible
%   figures straight into the PNG files. MATLAB draws them itself.
  if exist('OCTAVE_VERSION', 'builtin')
    warning('off', 'Octave:gnuplot-graphics');
    graphics_toolkit('gnuplot');
    % gnuplot warns of every figure where the characters are plain ASCII,
    % as in a bare root shell without LANG: give it UTF-8.
    ctype = getenv('LC_CTYPE');
    if isempty(ctype)
      ctype = getenv('LANG');
    end
    if isempty(getenv('LC_ALL')) && isempty(regexpi(ctype, 'utf-?8', 'once'))
      setenv('LC_CTYPE', 'C.UTF-8');
    end
  end
end
