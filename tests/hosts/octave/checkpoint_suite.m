function status = checkpoint_suite(distDir, disks)
% CHECKPOINT_SUITE  The drivers' 'Checkpoint' folder, on the local engines:
%   - one whole call bit for bit, serially and over workers, the folder
%     0700 and its files 0600; called again, the result comes from the
%     pieces on disk and no file is rewritten;
%   - a piece file cut short or altered is found, named and recomputed;
%   - a folder of another job (another parameter, one input value
%     changed, another driver) is refused with the difference;
%   - a client killed with SIGKILL mid-job, called again, computes only the
%     missing pieces (counted) and leaves no temporary file;
%   - with DISKS true (a private mount namespace, as root): a read-only
%     folder and a disk without room for the pieces are errors before any
%     work.
% Returns 0 when everything passed, 1 otherwise.
  addpath(distDir);
  pkg('load', 'parallel');
  parts = {@same_bits_and_modes, @damaged_pieces, @another_job, @() killed_client(distDir)};
  if disks
    parts{end + 1} = @disk_errors;
  else
    fprintf('checkpoint suite: no private mounts here; read-only and full disks not tried\n');
  end
  failures = run_parts(parts);
  status = report_failures('checkpoint suite', failures);
end

function same = identical(a, b)
  same = isnumeric(a) && strcmp(class(a), class(b)) && isequal(size(a), size(b)) && ...
         isequal(typecast(a(:), 'uint64'), typecast(b(:), 'uint64'));
end

% distortionNeighbours' idx above its dist.
function found = neighboursOf(varargin)
  [idx, dist] = distortionNeighbours(varargin{:});
  found = [idx; dist];
end

function [feat, D2, NN, subset] = inputs()
  rand('twister', 11);
  feat = distortionFeatures(rand(12, 10, 40));
  [D2, NN] = knnGraph(rand(3, 2000), 6);
  subset = 1:41:2000;
end

function folder = newFolder()
  folder = tempname();
end

function removeFolder(folder)
  if exist(folder, 'dir')
    confirm_recursive_rmdir(false, 'local');
    rmdir(folder, 's');
  end
end

% mode and mtime of every file of the folder, by name
function files = snapshot(folder)
  list = dir(folder);
  list = list(~[list.isdir]);
  files = struct();
  for i = 1:numel(list)
    [info, err] = stat(fullfile(folder, list(i).name));
    files.(matlab.lang.makeValidName(list(i).name)) = [info.mode, info.mtime, info.ino];
  end
end

function failures = same_bits_and_modes()
  failures = {};
  [feat, D2, NN, subset] = inputs();
  [E2, ~] = tamsellConn(D2, NN, subset, 0);
  images = uint8(255 * rand(12, 10, 40));
  featImages = distortionFeatures(images);
  [sorted, order] = sort(brevane5(featImages(:, :, 1:30, :), featImages, 30, 40, 12, 10, 1), 2);
  jobs = {
    'distortion, images', brevane5(featImages, featImages(:, :, 1:33, :), 40, 33, 12, 10, 2), ...
        @(varargin) distortionDistances(images, images(:, :, 1:33), 2, varargin{:})
    'neighbours, images', [order(:, 1:3)'; sorted(:, 1:3)'], ...
        @(varargin) neighboursOf(images(:, :, 1:30), images, 1, 3, varargin{:})
    'distortion', brevane5(feat, feat(:, :, 1:33, :), 40, 33, 12, 10, 2), ...
        @(varargin) distortionDistances(feat, feat(:, :, 1:33, :), 40, 33, 12, 10, 2, varargin{:})
    'rho-path', E2, @(varargin) rhoPathDistances(D2, NN, subset, 0, varargin{:})
  };
  settings = {{'PieceSize', 5, 'Workers', 1}, {'PieceSize', 3, 'Workers', 3}, {'Workers', 2}};
  for i = 1:size(jobs, 1)
    for s = 1:numel(settings)
      folder = newFolder();
      cleanup = onCleanup(@() removeFolder(folder));
      got = jobs{i, 3}('Checkpoint', folder, settings{s}{:});
      [info, err] = stat(folder);
      files = dir(fullfile(folder, '*'));
      files = files(~[files.isdir]);
      modes = arrayfun(@(f) stat(fullfile(folder, f.name)).mode, files);
      before = snapshot(folder);
      again = jobs{i, 3}('Checkpoint', folder, settings{s}{:});
      label = sprintf('%s with {%s}', jobs{i, 1}, strjoin(cellfun(@num2str, settings{s}, 'UniformOutput', false), ', '));
      if ~identical(got, jobs{i, 2}) || ~identical(again, jobs{i, 2})
        failures{end + 1} = [label ': differs from one call']; %#ok<AGROW>
      end
      if err ~= 0 || bitand(info.mode, 511) ~= 448 || any(bitand(modes, 511) ~= 384) || numel(files) < 2
        failures{end + 1} = sprintf('%s: folder mode %o, file modes %s', label, bitand(info.mode, 511), ...
                                    sprintf('%o ', bitand(modes, 511))); %#ok<AGROW>
      end
      if ~isequal(snapshot(folder), before)
        failures{end + 1} = [label ': called again, it rewrote files']; %#ok<AGROW>
      end
      clear cleanup;
    end
  end
end

% A piece cut short, one altered byte, a file of the wrong length: each is
% named in a warning and computed again, and the result stays exact.
function failures = damaged_pieces()
  failures = {};
  [feat] = inputs();
  whole = brevane5(feat, feat(:, :, 1:20, :), 40, 20, 12, 10, 1);
  run = @(folder) distortionDistances(feat, feat(:, :, 1:20, :), 40, 20, 12, 10, 1, 'PieceSize', 4, 'Workers', 1, ...
                                      'Checkpoint', folder);
  % name, what is done to piece 9-12, expected words of the warning
  cases = {
    'cut short', @(file) truncate(file, 100), 'is cut short'
    'one byte changed', @(file) flipByte(file, 200), 'is damaged'
    'empty', @(file) truncate(file, 0), 'is cut short'
  };
  for i = 1:size(cases, 1)
    folder = newFolder();
    cleanup = onCleanup(@() removeFolder(folder));
    run(folder);
    file = fullfile(folder, 'piece-0000000009-0000000012.bin');
    cases{i, 2}(file);
    lastwarn('');
    got = run(folder);
    [message, id] = lastwarn();
    if ~identical(got, whole) || isempty(strfind(message, cases{i, 3})) || isempty(strfind(message, file)) || ...
       ~strcmp(id, 'distortionDistances:checkpoint')
      failures{end + 1} = sprintf('piece %s: exact %d, warning "%s"', cases{i, 1}, identical(got, whole), message); %#ok<AGROW>
    end
    info = dir(file);
    if isempty(info) || info.bytes ~= 15 + 32 + 32 + 8 * 40 * 4 + 32
      failures{end + 1} = sprintf('piece %s: not written again whole', cases{i, 1}); %#ok<AGROW>
    end
    clear cleanup;
  end
end

function truncate(file, bytes)
  fid = fopen(file, 'r');
  data = fread(fid, bytes, 'uint8=>uint8');
  fclose(fid);
  fid = fopen(file, 'w');
  fwrite(fid, data);
  fclose(fid);
end

function flipByte(file, offset)
  fid = fopen(file, 'r+');
  fseek(fid, offset, 'bof');
  byte = fread(fid, 1, 'uint8=>uint8');
  fseek(fid, offset, 'bof');
  fwrite(fid, bitxor(byte, uint8(1)));
  fclose(fid);
end

function failures = another_job()
  failures = {};
  [feat, D2, NN, subset] = inputs();
  folder = newFolder();
  cleanup = onCleanup(@() removeFolder(folder));
  distortionDistances(feat, feat(:, :, 1:20, :), 40, 20, 12, 10, 1, 'PieceSize', 4, 'Workers', 1, 'Checkpoint', folder);
  changed = feat;
  changed(5000) = changed(5000) + eps(changed(5000));
  % the call, words the refusal must hold
  cases = {
    @() distortionDistances(feat, feat(:, :, 1:20, :), 40, 20, 12, 10, 2, 'Checkpoint', folder), '"radius: 1" where this job has "radius: 2"'
    @() distortionDistances(feat, feat(:, :, 1:21, :), 40, 21, 12, 10, 1, 'Checkpoint', folder), '"columns: 20" where this job has "columns: 21"'
    @() distortionDistances(changed, feat(:, :, 1:20, :), 40, 20, 12, 10, 1, 'Checkpoint', folder), '"inputs: '
    @() rhoPathDistances(D2, NN, subset, 2, 'Checkpoint', folder), '"driver: distortionDistances" where this job has "driver: rhoPathDistances"'
  };
  files = snapshot(folder);
  for i = 1:size(cases, 1)
    message = message_of(cases{i, 1});
    if isempty(strfind(message, ['holds another job: it has ' cases{i, 2}])) || isempty(strfind(message, folder))
      failures{end + 1} = sprintf('another job (%d): "%s"', i, message); %#ok<AGROW>
    end
  end
  if ~isequal(snapshot(folder), files)
    failures{end + 1} = 'a refused job changed the folder';
  end
end

% The client killed with SIGKILL once a few pieces are on disk; called
% again with progress on, it counts the pieces found and computes only the
% missing ones: the files already there keep their inode and time.
function failures = killed_client(distDir)
  failures = {};
  folder = newFolder();
  script = [tempname() '.m'];
  output = [tempname() '.txt'];
  cleanup = onCleanup(@() cleanUp(folder, script, output));
  job = ['rand(''twister'', 2); [D2, NN] = knnGraph(rand(3, 20000), 8); ' ...
         'E2 = rhoPathDistances(D2, NN, 1:200:20000, 2, ''PieceSize'', 2, ''Workers'', 1, ' ...
         '''Progress'', true, ''Checkpoint'', ''' folder '''); '];
  fid = fopen(script, 'w');
  fprintf(fid, 'addpath(''%s'');\n%s\nsave(''-binary'', ''%s.result'', ''E2'');\n', distDir, job, output);
  fclose(fid);
  shell = system(sprintf('exec octave-cli --no-init-file --quiet %s > %s 2>&1', script, output), false, 'async');
  wait_for(@() numel(dir(fullfile(folder, 'piece-*.bin'))) >= 5, 60);
  kill(shell, 9);
  waitpid(shell);
  before = snapshot(folder);
  present = numel(dir(fullfile(folder, 'piece-*.bin')));
  if present >= 50 || present < 5
    failures{end + 1} = sprintf('killed client: %d of 50 pieces on disk at the kill', present);
    return;
  end
  shell = system(sprintf('exec octave-cli --no-init-file --quiet %s > %s 2>&1', script, output), false, 'async');
  waitpid(shell);
  text = fileread(output);
  found = regexp(text, '100% of the work \((\d+) pieces found in the checkpoint\)', 'tokens', 'once');
  after = snapshot(folder);
  kept = fieldnames(before);
  kept = kept(strncmp(kept, 'piece', 5) & ~cellfun(@isempty, regexp(kept, '_bin$')));
  rewritten = kept(cellfun(@(f) ~isfield(after, f) || ~isequal(after.(f), before.(f)), kept));
  temporary = dir(fullfile(folder, '*.tmp'));
  loaded = load([output '.result']);
  rand('twister', 2);
  [D2, NN] = knnGraph(rand(3, 20000), 8);
  [whole, ~] = tamsellConn(D2, NN, 1:200:20000, 2);
  if isempty(found) || str2double(found{1}) < present - 1 || str2double(found{1}) > present || ...
     ~isempty(rewritten) || ~isempty(temporary) || ~identical(loaded.E2, whole) || ...
     numel(dir(fullfile(folder, 'piece-*.bin'))) ~= 50
    failures{end + 1} = sprintf(['killed client: %d pieces on disk at the kill, progress "%s", %d rewritten, ' ...
                                 '%d temporary files, exact %d'], present, strtrim(text), numel(rewritten), ...
                                numel(temporary), identical(loaded.E2, whole));
  end
end

function cleanUp(folder, varargin)
  removeFolder(folder);
  for i = 1:numel(varargin)
    for file = {varargin{i}, [varargin{i} '.result']}
      if exist(file{1}, 'file')
        delete(file{1});
      end
    end
  end
end

% A read-only folder and a disk without room for the pieces: the error
% comes at once, before the first piece, and names the cause.
function failures = disk_errors()
  failures = {};
  [feat] = inputs();
  base = tempname();
  mkdir(base);
  cleanup = onCleanup(@() unmountAll(base));
  system(sprintf('mount -t tmpfs -o size=64k tmpfs %s && mkdir %s/ro %s/full && mount -t tmpfs -o ro tmpfs %s/ro', ...
                 base, base, base, base));
  % folder, the call's countB, expected words
  cases = {
    fullfile(base, 'ro', 'job'), 20, 'cannot make the checkpoint folder'
    fullfile(base, 'full', 'job'), 2000, 'MB free; the job''s pieces need'
  };
  big = repmat(feat, [1 1 50 1]);   % 2000 images
  for i = 1:size(cases, 1)
    message = '';
    clock = tic;
    try
      distortionDistances(big, big(:, :, 1:cases{i, 2}, :), 2000, cases{i, 2}, 12, 10, 1, 'Workers', 1, ...
                          'Checkpoint', cases{i, 1});
    catch err
      message = err.message;
    end
    if isempty(strfind(message, cases{i, 3})) || toc(clock) > 2
      failures{end + 1} = sprintf('disk case %d: %.1f s, "%s"', i, toc(clock), message); %#ok<AGROW>
    end
  end
  % Room for the description but not for a piece: the write fails with
  % a clear error, the temporary file is gone and the pieces written stay.
  folder = fullfile(base, 'full', 'tight');
  system(sprintf('dd if=/dev/zero of=%s/filler bs=1k count=40 2>/dev/null', fullfile(base, 'full')));
  message = message_of(@() distortionDistances(feat, feat(:, :, 1:40, :), 40, 40, 12, 10, 1, 'Workers', 1, 'PieceSize', 2, 'Checkpoint', folder));
  if isempty(regexp(message, 'cannot write .*piece-.*(full|space)', 'once')) || ...
     ~isempty(dir(fullfile(folder, '*.tmp')))
    failures{end + 1} = sprintf('disk filling mid-job: "%s"', message);
  end
end

function unmountAll(base)
  system(sprintf('umount %s/ro 2>/dev/null; umount %s 2>/dev/null; rmdir %s', base, base, base));
end
