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
%   mexdist_slurm_files('remove', name, slurmFolder)
%     removes the files the job put into SLURMFOLDER, each by its exact
%     name, then the folder if nothing else is left in it (a link to a
%     folder goes itself, never what it points to).
%   Every file is written through the engine's safe files (created
%   exclusively under an unguessable temporary name, never through a
%   link). NAME is the driver's name, for messages. Part of MEXDIST_SLURM.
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
      removeJobFiles(varargin{:});
    otherwise
      error('mexdist_slurm_files: unknown operation ''%s''.', op);
  end
end

% save() writes to a name of its own: a new file made exclusively under an
% unguessable name (a link planted there makes it fail), then renamed.
function saveWhole(name, file, variable, value) %#ok<INUSL>
  [~, random] = fileparts(tempname());
  temporary = sprintf('%s.%s.tmp', file, regexprep(random, '[^A-Za-z0-9]', ''));
  mexdist_checkpoint('writeFile', name, temporary, zeros(1, 0, 'uint8'), true);
  eval([variable ' = value;']);
  try
    if exist('OCTAVE_VERSION', 'builtin') ~= 0
      save('-binary', temporary, variable);
    else
      save(temporary, variable, '-v7.3');
    end
    [status, message] = rename(temporary, file);
  catch err
    status = 1;
    message = err.message;
  end
  if status ~= 0
    [folder, base, extension] = fileparts(temporary);
    mexdist_checkpoint('remove', name, folder, [base extension]);
    error([name ':checkpoint'], '%s: cannot write %s: %s', name, file, message);
  end
end

function writeText(name, file, text)
  mexdist_checkpoint('writeFile', name, file, uint8(text), false);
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

% The job's own files, by their exact names: what runJob, the rounds and
% the tasks wrote, and their temporary files; nothing else, and nothing
% through a pattern.
function removeJobFiles(name, slurmFolder)
  if ~exist(slurmFolder, 'dir')
    return;
  end
  fixed = {'inputs.mat', 'settings.mat', 'paths.txt', 'job.sh'};
  own = '^(round-\d+\.(mat|id)|log-\d+-\d+\.txt|beat-\d+-\d+|error-\d+-\d+\.mat)$';
  temporary = '\.([A-Za-z0-9_]+-p\d+\.[0-9a-f]{16}|[A-Za-z0-9]+)\.tmp$';
  for entry = mexdist_checkpoint('names', slurmFolder)
    base = regexprep(entry{1}, temporary, '');
    if any(strcmp(base, fixed)) || ~isempty(regexp(base, own, 'once'))
      mexdist_checkpoint('remove', name, slurmFolder, entry{1});
    end
  end
  if isempty(mexdist_checkpoint('names', slurmFolder))
    mexdist_checkpoint('removeFolder', name, slurmFolder);
  end
end
