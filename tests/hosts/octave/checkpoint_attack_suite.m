function status = checkpoint_attack_suite(distDir)
% CHECKPOINT_ATTACK_SUITE  Checkpoint folders that others tampered with:
%   - a piece copied or linked from another job's folder, one whose columns
%     reach past the job, one overlapping the others: each named in a
%     warning and computed again, the result exact, the other job's file
%     untouched;
%   - a job.txt changed by hand: the driver and collectJob refuse it and
%     nothing in the folder changes;
%   - folder names with *, ? and [ beside siblings they would match as
%     patterns: they work as any other name and leave nothing behind;
%   - what a session killed at the probe or mid-write leaves (the probe,
%     a temporary file of a process that ended) is gone after the next call,
%     and a temporary file of a live process stays;
%   - two different jobs started at once on one new folder: one wins, the
%     other is refused, never a mixed result;
%   - as root: folders of another user (nobody), or writable by others,
%     refused, and nobody cannot plant a link into a folder the driver made.
% Returns 0 when everything passed, 1 otherwise.
  addpath(distDir);
  parts = {@foreign_pieces, @altered_description, @pattern_names, @leftovers, @() racing_jobs(distDir)};
  if getuid() == 0
    parts{end + 1} = @another_users_folders;
  else
    fprintf('checkpoint attacks: not root; the second user''s cases not tried\n');
  end
  failures = run_parts(parts);
  status = report_failures('checkpoint attack suite', failures);
end

function same = identical(a, b)
  same = isequal(size(a), size(b)) && isequal(typecast(a(:), 'uint64'), typecast(b(:), 'uint64'));
end

function feat = features()
  rand('twister', 5);
  feat = distortionFeatures(rand(12, 10, 40));
end

function d = run(feat, countB, radius, folder, pieceSize)
  d = distortionDistances(feat, feat(:, :, 1:countB, :), 40, countB, 12, 10, radius, 'PieceSize', pieceSize, ...
                          'Workers', 1, 'Checkpoint', folder);
end

function removeAll(varargin)
  for i = 1:numel(varargin)
    system(sprintf('rm -rf -- ''%s''', varargin{i}));
  end
end

function text = bytesOf(file)
  fid = fopen(file, 'r');
  text = fread(fid, [1, Inf], 'uint8=>uint8');
  fclose(fid);
end

% The warning a call gives, and its result.
function [result, message] = warned(call)
  lastwarn('');
  result = call();
  message = lastwarn();
end

function failures = foreign_pieces()
  failures = {};
  feat = features();
  mine = tempname();
  other = tempname();
  wider = tempname();
  finer = tempname();
  cleanup = onCleanup(@() removeAll(mine, other, wider, finer));
  whole = brevane5(feat, feat(:, :, 1:20, :), 40, 20, 12, 10, 1);
  run(feat, 20, 1, mine, 4);
  run(feat, 20, 2, other, 4);       % same shape, another radius
  run(feat, 24, 1, wider, 8);       % pieces 17-24 reach past 20 columns
  run(feat, 20, 1, finer, 6);       % this job's own pieces 1-6, 7-12, ...
  piece = 'piece-0000000009-0000000012.bin';
  outside = 'piece-0000000017-0000000024.bin';
  otherBytes = bytesOf(fullfile(other, piece));
  % what is planted, the words of the warning
  cases = {
    @() copyfile(fullfile(other, piece), fullfile(mine, piece)), 'belongs to another job'
    @() system(sprintf('ln -sf ''%s'' ''%s''', fullfile(other, piece), fullfile(mine, piece))), 'belongs to another job'
    @() copyfile(fullfile(wider, outside), mine), 'outside the job''s 1 to 20'
    @() copyfile(fullfile(finer, 'piece-0000000001-0000000006.bin'), mine), 'overlaps another piece; it is not read'
  };
  for i = 1:size(cases, 1)
    cases{i, 1}();
    [got, message] = warned(@() run(feat, 20, 1, mine, 4));
    if ~identical(got, whole) || isempty(strfind(message, cases{i, 2}))
      failures{end + 1} = sprintf('planted piece %d: exact %d, warning "%s"', i, identical(got, whole), message); %#ok<AGROW>
    end
    if exist(fullfile(mine, outside), 'file')
      failures{end + 1} = sprintf('planted piece %d: the piece beyond the job stayed', i); %#ok<AGROW>
    end
  end
  if ~isequal(bytesOf(fullfile(other, piece)), otherBytes)
    failures{end + 1} = 'the other job''s piece was changed through the link';
  end
end

function failures = altered_description()
  failures = {};
  feat = features();
  folder = tempname();
  cleanup = onCleanup(@() removeAll(folder));
  run(feat, 20, 1, folder, 4);
  file = fullfile(folder, 'job.txt');
  text = fileread(file);
  fid = fopen(file, 'w');
  fprintf(fid, '%s', strrep(text, 'rows: 40', 'rows: 149'));
  fclose(fid);
  before = dir(folder);
  for call = {@() run(feat, 20, 1, folder, 4), @() collectJob(folder)}
    message = message_of(call{1});
    if isempty(strfind(message, 'is altered or was written by an older mexdist; nothing in the folder was changed'))
      failures{end + 1} = sprintf('altered job.txt: "%s"', message); %#ok<AGROW>
    end
  end
  after = dir(folder);
  if ~isequal({before.name}, {after.name}) || ~isequal([before.bytes], [after.bytes])
    failures{end + 1} = 'a refused description changed the folder';
  end
end

function failures = pattern_names()
  failures = {};
  feat = features();
  base = tempname();
  mkdir(base);
  cleanup = onCleanup(@() removeAll(base));
  whole = brevane5(feat, feat(:, :, 1:20, :), 40, 20, 12, 10, 1);
  run(feat, 20, 2, fullfile(base, 'jobX'), 4);   % a sibling that job* and job? match
  run(feat, 20, 2, fullfile(base, 'jab'), 4);    % one that j[a]b matches
  for name = {'job*', 'job?', 'j[a]b', 'j[a'}
    folder = fullfile(base, name{1});
    for round = 1:2
      [got, message] = warned(@() run(feat, 20, 1, folder, 4));
      if ~identical(got, whole) || ~isempty(message)
        failures{end + 1} = sprintf('folder %s, call %d: exact %d, warning "%s"', name{1}, round, ...
                                    identical(got, whole), message); %#ok<AGROW>
      end
    end
    names = mexdist_checkpoint('names', folder);
    if numel(names) ~= 6 || any(strncmp(names, '.', 1))
      failures{end + 1} = sprintf('folder %s holds %s', name{1}, strjoin(names, ', ')); %#ok<AGROW>
    end
  end
end

function failures = leftovers()
  failures = {};
  feat = features();
  folder = tempname();
  cleanup = onCleanup(@() removeAll(folder));
  run(feat, 20, 1, folder, 4);
  host = regexprep(gethostname(), '[^A-Za-z0-9_]', '_');
  [~, dead] = system('echo $$');
  ended = sprintf('piece-0000000001-0000000004.bin.%s-p%d.0123456789abcdef.tmp', host, str2double(dead));
  live = sprintf('piece-0000000005-0000000008.bin.%s-p%d.0123456789abcdef.tmp', host, getpid());
  for name = {'.probe', ended, live}
    fclose(fopen(fullfile(folder, name{1}), 'w'));
  end
  run(feat, 20, 1, folder, 4);
  names = mexdist_checkpoint('names', folder);
  if any(strcmp(names, '.probe')) || any(strcmp(names, ended)) || ~any(strcmp(names, live))
    failures{end + 1} = sprintf('leftovers: the folder holds %s', strjoin(names, ', '));
  end
end

% Two octave-cli processes start different jobs (radius 1 and 2) on one
% new folder at the same moment, five times: one wins; the other is refused
% with the difference, or, come second, reads the winner's job back only if
% it is its own (never, as they differ).
function failures = racing_jobs(distDir)
  failures = {};
  base = tempname();
  mkdir(base);
  cleanup = onCleanup(@() removeAll(base));
  for attempt = 1:5
    folder = fullfile(base, sprintf('race-%d', attempt));
    outputs = {};
    pids = [];
    for radius = 1:2
      output = fullfile(base, sprintf('out-%d-%d.txt', attempt, radius));
      script = sprintf(['addpath(''%s''); rand(''twister'', 5); ' ...
                        'feat = distortionFeatures(rand(12, 10, 40)); ' ...
                        'try, d = distortionDistances(feat, feat, 40, 40, 12, 10, %d, ''PieceSize'', 1, ' ...
                        '''Workers'', 1, ''Checkpoint'', ''%s''); ' ...
                        'w = brevane5(feat, feat, 40, 40, 12, 10, %d); ' ...
                        'printf(''DONE %%d\\n'', isequal(typecast(d(:), ''uint64''), typecast(w(:), ''uint64''))); ' ...
                        'catch err, printf(''REFUSED %%s\\n'', err.message); end'], ...
                       distDir, radius, folder, radius);
      pids(end + 1) = system(sprintf('exec octave-cli --no-init-file --quiet --eval "%s" > %s 2>&1', ...
                                     strrep(script, '"', '\"'), output), false, 'async'); %#ok<AGROW>
      outputs{end + 1} = output; %#ok<AGROW>
    end
    for p = pids
      waitpid(p);
    end
    texts = cellfun(@fileread, outputs, 'UniformOutput', false);
    done = ~cellfun(@isempty, regexp(texts, 'DONE 1'));
    refused = ~cellfun(@isempty, strfind(texts, 'holds another job'));
    if sum(done) ~= 1 || sum(refused) ~= 1
      failures{end + 1} = sprintf('race %d: "%s" and "%s"', attempt, strtrim(texts{1}), strtrim(texts{2})); %#ok<AGROW>
    end
  end
end

% As root, with nobody (65534) as the other user.
function failures = another_users_folders()
  failures = {};
  feat = features();
  base = tempname();
  mkdir(base);
  cleanup = onCleanup(@() removeAll(base));
  shared = fullfile(base, 'shared');
  mkdir(shared);
  system(sprintf('chown 65534:65534 %s && chmod 0777 %s', shared, shared));
  open = fullfile(base, 'open');
  mkdir(open);
  chmod_(open, '0777');
  own = fullfile(base, 'own');
  mkdir(own);
  chmod_(own, '0700');
  link = fullfile(shared, 'link');
  system(sprintf('setpriv --reuid=65534 --regid=65534 --clear-groups ln -s %s %s', own, link));
  % folder, words of the refusal
  cases = {
    shared, 'belongs to another user'
    open, 'others may write into the checkpoint folder'
    link, 'is a link of another user''s'
  };
  for i = 1:size(cases, 1)
    message = message_of(@() run(feat, 20, 1, cases{i, 1}, 4));
    if isempty(strfind(message, cases{i, 2}))
      failures{end + 1} = sprintf('folder %s: "%s"', cases{i, 1}, message); %#ok<AGROW>
    end
  end
  if numel(dir(own)) ~= 2
    failures{end + 1} = 'a refused folder''s target was written';
  end
  % A folder the driver makes inside the shared one: nobody cannot plant
  % a link at the probe's or a piece's name there.
  mine = fullfile(shared, 'mine');
  victim = fullfile(base, 'victim.txt');
  fid = fopen(victim, 'w'); fprintf(fid, 'mine'); fclose(fid);
  run(feat, 20, 1, mine, 4);
  planted = system(sprintf(['setpriv --reuid=65534 --regid=65534 --clear-groups ' ...
                            'ln -sf %s %s/.probe 2>/dev/null'], victim, mine));
  run(feat, 20, 1, mine, 4);
  if planted == 0 || ~strcmp(fileread(victim), 'mine')
    failures{end + 1} = 'nobody planted a link into the driver''s folder';
  end
end

function chmod_(path, mode)
  system(sprintf('chmod %s %s', mode, path));
end
