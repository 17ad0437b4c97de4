function progress(varargin)
%PROGRESS  Print like fprintf and show it at once (Octave buffers its output).
  fprintf(varargin{:});
  if exist('OCTAVE_VERSION', 'builtin')
    fflush(stdout);
  end
end
