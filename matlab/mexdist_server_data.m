function file = mexdist_server_data(op, varargin)
%MEXDIST_SERVER_DATA  A job's shared data kept on an octave-pserver server.
%   file = mexdist_server_data('save', name, shared) saves SHARED as NAME in
%   the server's temporary folder (readable by its owner only) and returns
%   the file's path; mexdist_piece reads it in the server's processes.
%   mexdist_server_data('delete', file) removes it at the end of the job.
%   The drivers' cluster engine calls it on the servers with rfeval; it is
%   a file of its own so that the servers find it on their path.
%
%   See also DISTORTIONDISTANCES, RHOPATHDISTANCES.

  switch op
    case 'save'
      file = fullfile(tempdir(), varargin{1});
      shared = varargin{2}; %#ok<NASGU> saved by name
      old = umask(77);    % octal digits, as umask reads them
      restore = onCleanup(@() umask(old));
      save('-binary', file, 'shared');
    case 'delete'
      file = varargin{1};
      if exist(file, 'file')
        delete(file);
      end
  end
end
