function piece = mexdist_piece(work, outputs, index, varargin)
%MEXDIST_PIECE  One piece of a job of distortionDistances or rhoPathDistances.
%   piece = mexdist_piece(work, outputs, index, args...) calls work(args...)
%   with OUTPUTS outputs and returns a struct with the piece's INDEX, its
%   first output (VALUE, in a 1-by-1 cell) and, if the call failed, the error (ERROR, a struct
%   with its message, identifier and stack) instead. It runs in the worker
%   processes, which is why it is a file of its own on the path; users do
%   not call it.
%
%   See also DISTORTIONDISTANCES, RHOPATHDISTANCES.

  piece = struct('index', index, 'value', {{}}, 'error', {[]}, 'printed', -Inf);
  try
    values = cell(1, outputs);
    [values{:}] = work(varargin{:});
    piece.value = values(1);
  catch err
    % A plain struct travels between processes; the error object may not.
    piece.error = struct('message', err.message, 'identifier', err.identifier, 'stack', err.stack);
  end
end
