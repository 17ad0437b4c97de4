function varargout = mexdist_checkpoint(op, varargin)
%MEXDIST_CHECKPOINT  Finished pieces of a driver's job kept in a folder.
%   store = mexdist_checkpoint('open', folder, name, description, bytes)
%     makes FOLDER (0700) or reopens it. DESCRIPTION is a cell of
%     name-value pairs that identify the job (driver, sizes, parameters,
%     the inputs' checksum); a folder that describes another job is
%     refused with the first difference. BYTES is what the job's pieces
%     will need on disk: a read-only folder, or one on a disk with less
%     room than that, is an error before any work. STORE holds the pieces
%     already there that read back whole: firsts, lasts and blocks.
%   mexdist_checkpoint('write', store, first, last, block)
%     writes one piece as a temporary file renamed into place, so a piece
%     file is whole or absent.
%   [firsts, lasts, covered] = mexdist_checkpoint('list', folder, columns)
%     the pieces whose files are there (whole or not), and which of the
%     COLUMNS columns they cover.
%   covered = mexdist_checkpoint('covered', firsts, lasts, columns)
%     which of the COLUMNS columns the pieces cover.
%   [firsts, lasts] = mexdist_checkpoint('gaps', covered, pieceSize)
%     the columns not covered, in pieces of at most PIECESIZE.
%   [rows, columns] = mexdist_checkpoint('size', folder)
%     the size of the result of the folder's job.
%   [block, why] = mexdist_checkpoint('read', folder, first, last, rows)
%     one piece, or [] and the reason when its file is damaged (the file
%     is then removed, so that the piece is computed again).
%   result = mexdist_checkpoint('assemble', rows, columns, firsts, blocks)
%     the ROWS x COLUMNS result from pieces, block k starting at column
%     FIRSTS(k).
%   text = mexdist_checkpoint('checksum', values...)
%     the MD5 of the values' bytes, their classes and sizes.
%   restore = mexdist_checkpoint('ownerOnly')
%     files and folders made until RESTORE is cleared are the owner's only.
%   Files are readable by their owner only. Users pass 'Checkpoint' to the
%   drivers instead of calling this.
%
%   See also DISTORTIONDISTANCES, RHOPATHDISTANCES.

  switch op
    case 'open'
      varargout{1} = openStore(varargin{:});
    case 'write'
      writePiece(varargin{:});
    case 'list'
      [varargout{1}, varargout{2}] = listPieces(varargin{1});
      if nargout > 2
        varargout{3} = coveredBy(varargout{1}, varargout{2}, varargin{2});
      end
    case 'covered'
      varargout{1} = coveredBy(varargin{:});
    case 'gaps'
      [varargout{1}, varargout{2}] = gapPieces(varargin{:});
    case 'ownerOnly'
      varargout{1} = ownerOnly();
    case 'size'
      text = fileread(fullfile(varargin{1}, 'job.txt'));
      varargout = {numberIn(text, 'rows'), numberIn(text, 'columns')};
    case 'read'
      [varargout{1}, varargout{2}] = readPiece(varargin{:});
    case 'assemble'
      varargout{1} = assemble(varargin{:});
    case 'checksum'
      varargout{1} = checksum(varargin{:});
    otherwise
      error('mexdist_checkpoint: unknown operation ''%s''.', op);
  end
end

function store = openStore(folder, name, description, bytes)
  if ~ischar(folder) || isempty(folder)
    error([name ':option'], '%s: ''Checkpoint'' must be the name of a folder.', name);
  end
  restoreMask = ownerOnly(); %#ok<NASGU>
  if ~exist(folder, 'dir')
    [made, message] = mkdir(folder);
    if ~made
      error([name ':checkpoint'], '%s: cannot make the checkpoint folder %s: %s', name, folder, message);
    end
  end
  text = descriptionText(description);
  jobFile = fullfile(folder, 'job.txt');
  if exist(jobFile, 'file')
    sameJob(name, folder, fileread(jobFile), text);
    writable(name, folder, bytes);
  else
    if ~isempty(dir(fullfile(folder, 'piece-*')))
      error([name ':checkpoint'], '%s: the folder %s holds pieces but no description of their job.', ...
            name, folder);
    end
    writable(name, folder, bytes);
    writeWhole(name, jobFile, @(fid) fwrite(fid, text, 'char') == numel(text), numel(text));
  end
  removeAbandoned(folder);
  store = struct('folder', folder, 'name', name, 'rows', [], 'firsts', [], 'lasts', [], 'blocks', {{}});
  rows = numberIn(text, 'rows');
  store.rows = rows;
  [firsts, lasts] = listPieces(folder);
  for i = 1:numel(firsts)
    [block, why] = readPiece(folder, firsts(i), lasts(i), rows);
    if isempty(why)
      store.firsts(end + 1) = firsts(i);
      store.lasts(end + 1) = lasts(i);
      store.blocks{end + 1} = block;
    else
      notice([name ':checkpoint'], '%s: %s; it is computed again.', name, why);
    end
  end
end

% A warning without the backtrace: it names the file, the place in the
% code would tell a user nothing.
function notice(id, varargin)
  state = warning('off', 'backtrace');
  warning(id, varargin{:});
  warning(state);
end

% One line per name-value pair, values as text that shows every bit.
function text = descriptionText(description)
  text = '';
  for i = 1:2:numel(description)
    value = description{i + 1};
    if isnumeric(value)
      value = strjoin(arrayfun(@(v) sprintf('%.17g', v), double(value), 'UniformOutput', false), ' ');
    end
    text = sprintf('%s%s: %s\n', text, description{i}, value);
  end
end

function value = numberIn(text, key)
  value = str2double(regexp(text, ['(?m)^' key ': (\S+)$'], 'tokens', 'once'));
end

function sameJob(name, folder, old, new)
  if strcmp(old, new)
    return;
  end
  oldLines = strsplit(strtrim(old), "\n");
  newLines = strsplit(strtrim(new), "\n");
  for i = 1:max(numel(oldLines), numel(newLines))
    if i > numel(oldLines) || i > numel(newLines) || ~strcmp(oldLines{i}, newLines{i})
      break;
    end
  end
  was = '(nothing)';
  now = '(nothing)';
  if i <= numel(oldLines)
    was = oldLines{i};
  end
  if i <= numel(newLines)
    now = newLines{i};
  end
  error([name ':checkpoint'], ['%s: the checkpoint folder %s holds another job: it has "%s" ' ...
                               'where this job has "%s". Use a new folder, or remove it.'], ...
        name, folder, was, now);
end

% A probe file written, renamed and removed shows that the folder takes
% files; where df answers, the disk must hold BYTES more.
function writable(name, folder, bytes)
  probe = fullfile(folder, sprintf('.probe-%d', getpid()));
  [fid, message] = fopen(probe, 'w');
  if fid < 0
    error([name ':checkpoint'], '%s: cannot write into the checkpoint folder %s: %s', name, folder, message);
  end
  written = fwrite(fid, zeros(1, 4096, 'uint8'));
  closed = fclose(fid);
  delete(probe);
  if written ~= 4096 || closed ~= 0
    error([name ':checkpoint'], '%s: cannot write into the checkpoint folder %s (disk full?).', name, folder);
  end
  if isunix()
    [status, out] = system(sprintf('df -Pk %s 2>/dev/null', shellQuoted(folder)));
    fields = regexp(out, '\n\S+\s+\d+\s+\d+\s+(\d+)', 'tokens', 'once');
    if status == 0 && ~isempty(fields) && 1024 * str2double(fields{1}) < bytes
      error([name ':checkpoint'], '%s: the checkpoint folder %s has %.1f MB free; the job''s pieces need %.1f MB.', ...
            name, folder, 1024 * str2double(fields{1}) / 1e6, bytes / 1e6);
    end
  end
end

function quoted = shellQuoted(text)
  quoted = ['''' strrep(text, '''', '''\''''') ''''];
end

% A piece file: 'mexdist piece 1' and first, last, rows, columns as
% uint64, the doubles column by column, then the MD5 of those bytes.
function writePiece(store, first, last, block)
  restoreMask = ownerOnly(); %#ok<NASGU>
  file = pieceFile(store.folder, first, last);
  header = uint64([first, last, size(block, 1), size(block, 2)]);
  writeWhole(store.name, file, @(fid) writeBlock(fid, header, block), 15 + 32 + 8 * numel(block) + 32);
end

function ok = writeBlock(fid, header, block)
  ok = fwrite(fid, 'mexdist piece 1', 'char') == 15 && fwrite(fid, header, 'uint64') == 4 && ...
       fwrite(fid, block, 'double') == numel(block) && fwrite(fid, checksum(block), 'char') == 32;
end

% Writes through WRITER into a temporary file beside FILE, then renames it
% into place; any failure removes the temporary file and is an error that
% names the folder and the cause. A full disk can pass fwrite and fclose
% unreported, so the file's length is checked too.
function writeWhole(name, file, writer, bytes)
  temporary = sprintf('%s.%s.%d.tmp', file, hostName(), getpid());
  [fid, message] = fopen(temporary, 'w');
  if fid < 0
    error([name ':checkpoint'], '%s: cannot write %s: %s', name, temporary, message);
  end
  ok = writer(fid);
  ok = fclose(fid) == 0 && ok;
  info = dir(temporary);
  ok = ok && ~isempty(info) && info.bytes == bytes;
  if ok
    [status, message] = rename(temporary, file);
    ok = status == 0;
  else
    message = 'the disk is full or failed';
  end
  if ~ok
    if exist(temporary, 'file')
      delete(temporary);
    end
    error([name ':checkpoint'], '%s: cannot write %s: %s. The pieces already written stay in %s.', ...
          name, file, message, fileparts(file));
  end
end

% Temporary files of this machine's processes that ended before their
% rename (a killed session) are removed; those of other machines stay.
function removeAbandoned(folder)
  if exist('OCTAVE_VERSION', 'builtin') == 0
    return;
  end
  files = dir(fullfile(folder, '*.tmp'));
  for i = 1:numel(files)
    owner = regexp(files(i).name, '\.([^.]+)\.(\d+)\.tmp$', 'tokens', 'once');
    if ~isempty(owner) && strcmp(owner{1}, hostName()) && kill(str2double(owner{2}), 0) ~= 0
      delete(fullfile(folder, files(i).name));
    end
  end
end

function name = hostName()
  if exist('OCTAVE_VERSION', 'builtin') ~= 0
    name = gethostname();
  else
    name = char(java.net.InetAddress.getLocalHost().getHostName());
  end
  name = strrep(name, '.', '_');
end

function file = pieceFile(folder, first, last)
  file = fullfile(folder, sprintf('piece-%010d-%010d.bin', first, last));
end

function [firsts, lasts] = listPieces(folder)
  files = dir(fullfile(folder, 'piece-*.bin'));
  firsts = zeros(1, 0);
  lasts = zeros(1, 0);
  for i = 1:numel(files)
    range = sscanf(files(i).name, 'piece-%d-%d.bin');
    if numel(range) == 2
      firsts(end + 1) = range(1); %#ok<AGROW>
      lasts(end + 1) = range(2); %#ok<AGROW>
    end
  end
end

function covered = coveredBy(firsts, lasts, columns)
  covered = false(1, columns);
  for k = 1:numel(firsts)
    covered(firsts(k):lasts(k)) = true;
  end
end

function [firsts, lasts] = gapPieces(covered, pieceSize)
  edges = diff([false, ~covered, false]);
  starts = find(edges == 1);
  stops = find(edges == -1) - 1;
  firsts = zeros(1, 0);
  lasts = zeros(1, 0);
  for g = 1:numel(starts)
    f = starts(g):pieceSize:stops(g);
    firsts = [firsts, f]; %#ok<AGROW>
    lasts = [lasts, min(f + pieceSize - 1, stops(g))]; %#ok<AGROW>
  end
end

function [block, why] = readPiece(folder, first, last, rows)
  file = pieceFile(folder, first, last);
  block = [];
  why = '';
  columns = last - first + 1;
  info = dir(file);
  expected = 15 + 32 + 8 * rows * columns + 32;
  fid = -1;
  if isempty(info) || info.bytes ~= expected
    why = sprintf('the piece file %s is cut short (%d of %d bytes)', file, sum([info.bytes]), expected);
  else
    fid = fopen(file, 'r');
  end
  if isempty(why) && fid < 0
    why = sprintf('the piece file %s cannot be read', file);
  end
  if isempty(why)
    magic = fread(fid, [1, 15], 'char=>char');
    header = fread(fid, [1, 4], 'uint64=>double');
    block = fread(fid, [rows, columns], 'double=>double');
    sum5 = fread(fid, [1, 32], 'char=>char');
    fclose(fid);
    if ~strcmp(magic, 'mexdist piece 1') || ~isequal(header, [first, last, rows, columns]) || ...
       ~strcmp(sum5, checksum(block))
      why = sprintf('the piece file %s is damaged (its checksum differs)', file);
    end
  end
  if ~isempty(why)
    block = [];
    if exist(file, 'file')
      delete(file);
    end
  end
end

function result = assemble(rows, columns, firsts, blocks)
  result = zeros(rows, columns);
  for k = 1:numel(firsts)
    result(:, firsts(k):firsts(k) + size(blocks{k}, 2) - 1) = blocks{k};
  end
end

% MD5 over the bytes of each value (in pieces of 16 MB, so that no copy of
% a big input is made) with its class and size.
function text = checksum(varargin)
  sums = '';
  chunk = 2^21;
  for a = 1:numel(varargin)
    value = varargin{a};
    if islogical(value) || ischar(value)
      value = uint8(value);
    end
    sums = [sums, class(value), sprintf(' %d', size(value)), ';']; %#ok<AGROW>
    count = numel(value);
    for start = 1:chunk:max(count, 1)
      part = value(start:min(count, start + chunk - 1));
      sums = [sums, md5(typecast(part(:)', 'uint8'))]; %#ok<AGROW>
    end
  end
  text = md5(uint8(sums));
end

function text = md5(bytes)
  if exist('OCTAVE_VERSION', 'builtin') ~= 0
    text = hash('md5', char(bytes));
  else
    digest = java.security.MessageDigest.getInstance('MD5');
    digest.update(bytes);
    text = lower(reshape(dec2hex(typecast(digest.digest(), 'uint8'), 2)', 1, []));
  end
end

% Files and folders made until the returned object is cleared are the
% owner's only (Octave's umask; MATLAB keeps the session's).
function restore = ownerOnly()
  restore = [];
  if exist('OCTAVE_VERSION', 'builtin') ~= 0
    old = umask(77);    % octal digits, as umask reads them
    restore = onCleanup(@() umask(old));
  end
end
