function varargout = mexdist_slurm_files(op, varargin)
%MEXDIST_SLURM_FILES  The files of a Slurm job folder, written whole or not at all.
%   mexdist_slurm_files('save', name, file, variable, value)
%     saves VALUE as VARIABLE into FILE, renamed into place.
%   mexdist_slurm_files('text', name, file, text)
%     writes TEXT into FILE, renamed into place.
%   rounds = mexdist_slurm_files('rounds', slurmFolder)
%     the array jobs submitted so far: their pieces, tasks and job ids.
%   text = mexdist_slurm_files('paths')
%     the folders the tasks need on their path.
%   mexdist_slurm_files('remove', folder)
%     removes FOLDER and everything in it, asking nothing.
%   NAME is the driver's name, for messages. Part of MEXDIST_SLURM.
%
%   See also MEXDIST_SLURM.

  switch op
    case 'save'
      saveWhole(varargin{:});
    case 'text'
      writeText(varargin{:});
    case 'rounds'
      varargout{1} = readRounds(varargin{:});
    case 'paths'
      varargout{1} = modulePaths();
    case 'remove'
      confirmedRemove(varargin{:});
    otherwise
      error('mexdist_slurm_files: unknown operation ''%s''.', op);
  end
end

function saveWhole(name, file, variable, value) %#ok<INUSL>
  temporary = sprintf('%s.%d.tmp', file, getpid());
  eval([variable ' = value;']);
  try
    if exist('OCTAVE_VERSION', 'builtin') ~= 0
      save('-binary', temporary, variable);
    else
      save(temporary, variable, '-v7.3');
    end
  catch err
    if exist(temporary, 'file')
      delete(temporary);
    end
    error([name ':checkpoint'], '%s: cannot write %s: %s', name, file, err.message);
  end
  [status, message] = rename(temporary, file);
  if status ~= 0
    error([name ':checkpoint'], '%s: cannot write %s: %s', name, file, message);
  end
end

function writeText(name, file, text)
  temporary = sprintf('%s.%d.tmp', file, getpid());
  fid = fopen(temporary, 'w');
  ok = fid >= 0 && fwrite(fid, text, 'char') == numel(text);
  ok = fid >= 0 && fclose(fid) == 0 && ok;
  if ok
    ok = rename(temporary, file) == 0;
  end
  if ~ok
    if exist(temporary, 'file')
      delete(temporary);
    end
    error([name ':checkpoint'], '%s: cannot write %s.', name, file);
  end
end

function rounds = readRounds(slurmFolder)
  rounds = struct('firsts', {}, 'lasts', {}, 'tasks', {}, 'id', {});
  r = 1;
  while exist(fullfile(slurmFolder, sprintf('round-%d.id', r)), 'file')
    loaded = load(fullfile(slurmFolder, sprintf('round-%d.mat', r)));
    plan = loaded.plan;
    plan.id = strtrim(fileread(fullfile(slurmFolder, sprintf('round-%d.id', r))));
    rounds(r) = plan;
    r = r + 1;
  end
end

% The folders the tasks need on their path: this file's and the modules'.
function text = modulePaths()
  folders = unique({fileparts(mfilename('fullpath')), fileparts(which('mexdist_engine'))});
  folders = folders(~cellfun(@isempty, folders));
  text = strjoin(folders, pathsep());
end

function confirmedRemove(folder)
  if exist(folder, 'dir')
    if exist('OCTAVE_VERSION', 'builtin') ~= 0
      confirm_recursive_rmdir(false, 'local');
    end
    rmdir(folder, 's');
  end
end
