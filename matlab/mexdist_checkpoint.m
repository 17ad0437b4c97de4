function varargout = mexdist_checkpoint(op, varargin)
%MEXDIST_CHECKPOINT  Finished pieces of a driver's job kept in a folder.
%   store = mexdist_checkpoint('open', folder, name, description, bytes)
%     makes FOLDER (0700) or reopens it: it must be the user's own and
%     writable by no one else (a link to such a folder only where the link
%     is the user's own too). DESCRIPTION is a cell of name-value pairs
%     that identify the job (driver, sizes, parameters, the inputs'
%     checksum); job.txt holds them with their checksum, created
%     exclusively before any piece, so that of two jobs started at once on
%     one folder one wins and the other is refused with the first
%     difference. A job.txt that fails its checksum is refused and nothing
%     is touched. BYTES is what the job's pieces will need on disk: a
%     read-only folder, or one on a disk with less room than that, is an
%     error before any work. STORE holds the pieces already there that read
%     back whole: firsts, lasts and blocks.
%   mexdist_checkpoint('write', store, first, last, block)
%     writes one piece as a new temporary file renamed into place, so a
%     piece file is whole or absent; it carries the job's identity (the
%     MD5 of job.txt) and its range.
%   [firsts, lasts] = mexdist_checkpoint('list', folder)
%     the pieces whose files are there (whole or not, of this job or not).
%   covered = mexdist_checkpoint('covered', firsts, lasts, columns)
%     which of the COLUMNS columns the pieces cover.
%   [firsts, lasts] = mexdist_checkpoint('gaps', covered, pieceSize)
%     the columns not covered, in pieces of at most PIECESIZE.
%   [rows, columns] = mexdist_checkpoint('size', folder)
%     the size of the result of the folder's job.
%   driver = mexdist_checkpoint('driver', folder)
%     the name of the driver whose job the folder holds.
%   [block, why] = mexdist_checkpoint('read', folder, first, last, rows)
%     one piece, or [] and the reason when its file is damaged, of another
%     job or of columns outside this job (the file is then removed by its
%     exact name, so that the piece is computed again).
%   result = mexdist_checkpoint('assemble', rows, columns, firsts, blocks)
%     the ROWS x COLUMNS result from pieces, block k starting at column
%     FIRSTS(k).
%   text = mexdist_checkpoint('checksum', values...)
%     the MD5 of the values' bytes, their classes and sizes.
%   restore = mexdist_checkpoint('ownerOnly')
%     files and folders made until RESTORE is cleared are the owner's only.
%   The file operations of the job folders, on the engine's safe files
%   (exclusive creation, no link followed, unguessable temporary names,
%   exact names, no patterns); NAME is the driver's, for its errors:
%     mexdist_checkpoint('folder', name, folder)
%     created = mexdist_checkpoint('writeFile', name, file, bytes, exclusive)
%     removed = mexdist_checkpoint('remove', name, folder, entry)
%     removed = mexdist_checkpoint('removeFolder', name, folder)
%     names = mexdist_checkpoint('names', folder)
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
      text = readDescription('collectJob', varargin{1});
      varargout = {numberIn(text, 'rows'), numberIn(text, 'columns')};
    case 'driver'
      text = readDescription('collectJob', varargin{1});
      varargout{1} = char(regexp(text, '(?m)^driver: (\S+)$', 'tokens', 'once'));
    case 'read'
      [varargout{1}, varargout{2}] = readPiece(varargin{:});
    case 'assemble'
      varargout{1} = assemble(varargin{:});
    case 'checksum'
      varargout{1} = checksum(varargin{:});
    case 'folder'
      ownFolder(varargin{:});
    case 'writeFile'
      varargout{1} = writeFile(varargin{:});
    case 'remove'
      varargout{1} = fileOp(varargin{1}, 'remove', varargin{2:end});
    case 'removeFolder'
      varargout{1} = fileOp(varargin{1}, 'removeFolder', varargin{2:end});
    case 'names'
      varargout{1} = namesIn(varargin{1});
    otherwise
      error('mexdist_checkpoint: unknown operation ''%s''.', op);
  end
end

function store = openStore(folder, name, description, bytes)
  if ~ischar(folder) || isempty(folder)
    error([name ':option'], '%s: ''Checkpoint'' must be the name of a folder.', name);
  end
  restoreMask = ownerOnly(); %#ok<NASGU>
  ownFolder(name, folder);
  text = sealed(descriptionText(description));
  jobFile = fullfile(folder, 'job.txt');
  if exist(jobFile, 'file')
    sameJob(name, folder, readDescription(name, folder), text);
    writable(name, folder, bytes);
  else
    [firsts] = listPieces(folder);
    if ~isempty(firsts)
      error([name ':checkpoint'], '%s: the folder %s holds pieces but no description of their job.', ...
            name, folder);
    end
    writable(name, folder, bytes);
    % Created exclusively: of two jobs racing on a new folder, the one
    % that finds it made compares it as any later call would.
    if ~writeFile(name, jobFile, uint8(text), true)
      sameJob(name, folder, readDescription(name, folder), text);
    end
  end
  removeAbandoned(folder);
  store = struct('folder', folder, 'name', name, 'rows', numberIn(text, 'rows'), ...
                 'columns', numberIn(text, 'columns'), 'identity', md5(uint8(text)), ...
                 'firsts', [], 'lasts', [], 'blocks', {{}});
  [firsts, lasts] = listPieces(folder);
  covered = false(1, store.columns);
  for i = 1:numel(firsts)
    [block, why] = readPiece(folder, firsts(i), lasts(i), store.rows, store);
    if isempty(why) && any(covered(firsts(i):lasts(i)))
      % Its columns come from the pieces read before it.
      notice([name ':checkpoint'], '%s: the piece file %s overlaps another piece; it is not read.', ...
             name, pieceFile(folder, firsts(i), lasts(i)));
    elseif isempty(why)
      store.firsts(end + 1) = firsts(i);
      store.lasts(end + 1) = lasts(i);
      store.blocks{end + 1} = block;
      covered(firsts(i):lasts(i)) = true;
    else
      notice([name ':checkpoint'], '%s: %s; it is computed again.', name, why);
    end
  end
end

% The folder made, or taken as it is, only if it is the user's own.
function ownFolder(name, folder)
  try
    mexdist_engine('files', 'folder', folder);
  catch err
    error([name ':checkpoint'], '%s: %s', name, strrep(err.message, 'the folder', 'the checkpoint folder'));
  end
end

% Through the engine: a new file under an unguessable temporary name,
% never written through a link; with EXCLUSIVE it must not exist yet.
function created = writeFile(name, file, bytes, exclusive)
  try
    created = mexdist_engine('files', 'write', file, bytes, temporaryTag(), double(exclusive)) ~= 0;
  catch err
    error([name ':checkpoint'], '%s: %s. The pieces already written stay in %s.', name, ...
          err.message, fileparts(file));
  end
end

function result = fileOp(name, varargin)
  try
    result = mexdist_engine('files', varargin{:}) ~= 0;
  catch err
    error([name ':checkpoint'], '%s: %s', name, err.message);
  end
end

% The names in FOLDER, as they are (no pattern is expanded).
function names = namesIn(folder)
  codes = mexdist_engine('files', 'list', folder);
  codes = [codes(1:find(codes ~= 0, 1, 'last')), 0];
  ends = find(codes == 0);
  starts = [1, ends(1:end - 1) + 1];
  keep = ends > starts;
  text = char(codes);
  names = arrayfun(@(a, b) text(a:b - 1), starts(keep), ends(keep), 'UniformOutput', false);
end

% The tag of this process in temporary names: host and process.
function tag = temporaryTag()
  tag = sprintf('%s-p%d', regexprep(hostName(), '[^A-Za-z0-9_]', '_'), getpid());
end

% The description's lines, then a line with their checksum, so that a
% description changed by hand or cut short is told from another job's.
function text = sealed(lines)
  text = sprintf('%schecksum: %s\n', lines, md5(uint8(lines)));
end

% job.txt of FOLDER, refused (and nothing touched) unless its checksum holds.
function text = readDescription(name, folder)
  file = fullfile(folder, 'job.txt');
  [fid, message] = fopen(file, 'r');
  if fid < 0
    error([name ':checkpoint'], '%s: cannot read %s: %s; nothing in the folder was changed.', ...
          name, file, message);
  end
  text = fread(fid, [1, Inf], 'char=>char');
  fclose(fid);
  lines = regexp(text, '^(.*\n)checksum: ([0-9a-f]{32})\n$', 'tokens', 'once');
  if isempty(lines) || ~strcmp(lines{2}, md5(uint8(lines{1})))
    error([name ':checkpoint'], ['%s: the description %s of the checkpoint folder is altered or ' ...
                                 'was written by an older mexdist; nothing in the folder was ' ...
                                 'changed. Use a new folder.'], name, file);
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

% A probe file written (a new file, through the engine) and removed shows
% that the folder takes files; where df answers, the disk must hold BYTES
% more. A probe left by a killed session is replaced by the next.
function writable(name, folder, bytes)
  probe = fullfile(folder, '.probe');
  try
    mexdist_engine('files', 'write', probe, zeros(1, 4096, 'uint8'), temporaryTag(), 0);
    mexdist_engine('files', 'remove', folder, '.probe');
  catch err
    error([name ':checkpoint'], '%s: cannot write into the checkpoint folder %s: %s', name, folder, ...
          err.message);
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

% A piece file: 'mexdist piece 2', the job's identity (32 characters),
% first, last, rows, columns as uint64, the doubles column by column, then
% the MD5 of the identity, those numbers and the doubles.
function writePiece(store, first, last, block)
  restoreMask = ownerOnly(); %#ok<NASGU>
  identity = identityOf(store);
  header = uint64([first, last, size(block, 1), size(block, 2)]);
  bytes = [uint8('mexdist piece 2'), uint8(identity), typecast(header, 'uint8'), ...
           typecast(block(:)', 'uint8'), uint8(pieceChecksum(identity, header, block))];
  writeFile(store.name, pieceFile(store.folder, first, last), bytes, false);
end

function text = pieceChecksum(identity, header, block)
  text = checksum(uint8(identity), header, block);
end

% The job's identity: the MD5 of its description, as the store has it or
% as the folder's job.txt (checked) gives it.
function identity = identityOf(store)
  if isfield(store, 'identity')
    identity = store.identity;
  else
    identity = md5(uint8(readDescription(store.name, store.folder)));
  end
end

function bytes = pieceBytes(rows, columns)
  bytes = 15 + 32 + 32 + 8 * rows * columns + 32;
end

% Temporary files of this machine's processes that ended before their
% rename (a killed session) are removed by their exact names; those of
% other machines, and every other file, stay.
function removeAbandoned(folder)
  if exist('OCTAVE_VERSION', 'builtin') == 0
    return;
  end
  names = namesIn(folder);
  mine = regexprep(hostName(), '[^A-Za-z0-9_]', '_');
  for i = 1:numel(names)
    owner = regexp(names{i}, '\.([A-Za-z0-9_]+)-p(\d+)\.[0-9a-f]{16}\.tmp$', 'tokens', 'once');
    if ~isempty(owner) && strcmp(owner{1}, mine) && kill(str2double(owner{2}), 0) ~= 0
      mexdist_engine('files', 'remove', folder, names{i});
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
  firsts = zeros(1, 0);
  lasts = zeros(1, 0);
  names = namesIn(folder);
  for i = 1:numel(names)
    range = regexp(names{i}, '^piece-(\d{10})-(\d{10})\.bin$', 'tokens', 'once');
    if ~isempty(range)
      firsts(end + 1) = str2double(range{1}); %#ok<AGROW>
      lasts(end + 1) = str2double(range{2}); %#ok<AGROW>
    end
  end
  ranges = sortrows([firsts', lasts']);
  firsts = ranges(:, 1)';
  lasts = ranges(:, 2)';
end

% Pieces whose range lies outside the job cover nothing.
function covered = coveredBy(firsts, lasts, columns)
  covered = false(1, columns);
  for k = 1:numel(firsts)
    if firsts(k) >= 1 && lasts(k) <= columns
      covered(firsts(k):lasts(k)) = true;
    end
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

% One piece, checked against the job (STORE, or the folder's job.txt). A
% file that is not this job's piece (cut short, damaged, of another job, of
% columns outside the job) is removed by its exact name, as the job's own
% write of the piece would replace it (a link goes, never what it points
% to), and WHY says which it was.
function [block, why] = readPiece(folder, first, last, rows, store)
  if nargin < 5
    store = struct('folder', folder, 'name', 'collectJob');
    text = readDescription(store.name, folder);
    store.identity = md5(uint8(text));
    store.columns = numberIn(text, 'columns');
  end
  file = pieceFile(folder, first, last);
  block = [];
  why = '';
  columns = last - first + 1;
  if first < 1 || last < first || last > store.columns
    why = sprintf('the piece file %s holds columns outside the job''s 1 to %d', file, store.columns);
    removePiece(folder, first, last);
    return;
  end
  expected = pieceBytes(rows, columns);
  fid = fopen(file, 'r');
  length = -1;
  if fid >= 0
    fseek(fid, 0, 'eof');
    length = ftell(fid);
    fseek(fid, 0, 'bof');
  end
  if fid < 0
    why = sprintf('the piece file %s cannot be read', file);
  elseif length ~= expected
    why = sprintf('the piece file %s is cut short (%d of %d bytes)', file, length, expected);
  else
    magic = fread(fid, [1, 15], 'char=>char');
    identity = fread(fid, [1, 32], 'char=>char');
    header = fread(fid, [1, 4], 'uint64=>uint64');
    block = fread(fid, [rows, columns], 'double=>double');
    sum5 = fread(fid, [1, 32], 'char=>char');
    if ~strcmp(magic, 'mexdist piece 2') || ~strcmp(sum5, pieceChecksum(identity, header, block))
      why = sprintf('the piece file %s is damaged (its checksum differs)', file);
    elseif ~strcmp(identity, store.identity)
      why = sprintf('the piece file %s belongs to another job', file);
    elseif ~isequal(double(header), [first, last, rows, columns])
      why = sprintf('the piece file %s holds columns %d to %d of %d rows, not what its name says', ...
                    file, header(1), header(2), header(3));
    end
  end
  if fid >= 0
    fclose(fid);
    if ~isempty(why)
      removePiece(folder, first, last);
    end
  end
  if ~isempty(why)
    block = [];
  end
end

function removePiece(folder, first, last)
  mexdist_engine('files', 'remove', folder, sprintf('piece-%010d-%010d.bin', first, last));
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
