function piece = mexdist_piece(work, outputs, index, shared, varargin)
%MEXDIST_PIECE  One piece of a job of distortionDistances or rhoPathDistances.
%   piece = mexdist_piece(work, outputs, index, shared, args...) calls
%   work(shared, args...) with OUTPUTS outputs, where SHARED is the cell of
%   data every piece needs or the name of a file that holds it (read once
%   per process), and returns a struct with the piece's INDEX, its
%   first output (VALUE, in a 1-by-1 cell) and, if the call failed, the error (ERROR, a struct
%   with its message, identifier and stack) instead. It runs in the worker
%   processes, which is why it is a file of its own on the path; users do
%   not call it.
%
%   See also DISTORTIONDISTANCES, RHOPATHDISTANCES.

  piece = struct('index', index, 'value', {{}}, 'error', {[]}, 'printed', -Inf);
  try
    if ischar(shared)
      shared = sharedFrom(shared);
    end
    values = cell(1, outputs);
    [values{:}] = work(shared, varargin{:});
    piece.value = values(1);
  catch err
    % A plain struct travels between processes; the error object may not.
    piece.error = struct('message', err.message, 'identifier', err.identifier, 'stack', err.stack);
  end
end

% The shared data in the file, read on a process's first piece of the job.
function shared = sharedFrom(file)
  persistent name data
  if ~isequal(name, file)
    name = [];
    data = load(file);
    name = file;
  end
  shared = data.shared;
end
