function all = read_cases(file)
% READ_CASES  The shared cases written by make_cases (see case_file.h).
  fid = fopen(file, 'r', 'ieee-le');
  if fid < 0
    error('cannot read %s', file);
  end
  closer = onCleanup(@() fclose(fid));
  header = fread(fid, [1, 16], 'uint8=>char');
  if ~strcmp(header, sprintf('MEXDIST-CASES 1\n'))
    error('%s is not a case file', file);
  end
  count = fread(fid, 1, 'uint32');
  all = struct('name', {}, 'module', {}, 'nlhs', {}, 'inputs', {}, 'failed', {}, ...
               'printed', {}, 'error', {}, 'outputs', {});
  for i = 1:count
    c.name = read_text(fid);
    c.module = read_text(fid);
    c.nlhs = fread(fid, 1, 'int32');
    c.inputs = read_matrices(fid);
    c.failed = fread(fid, 1, 'uint8') ~= 0;
    c.printed = read_text(fid);
    c.error = read_text(fid);
    c.outputs = read_matrices(fid);
    all(end + 1) = c; %#ok<AGROW>
  end
end

function s = read_text(fid)
  s = fread(fid, [1, fread(fid, 1, 'uint32')], 'uint8=>char');
  if isempty(s)
    s = '';
  end
end

function matrices = read_matrices(fid)
  matrices = cell(1, fread(fid, 1, 'uint32'));
  for i = 1:numel(matrices)
    classId = fread(fid, 1, 'uint32');
    dims = fread(fid, [1, fread(fid, 1, 'uint32')], 'uint64');
    count = prod(dims);
    switch classId
      case 6
        values = fread(fid, count, 'double');
      case 12
        values = fread(fid, count, 'int32=>int32');
      case 4
        values = fread(fid, [1, count], 'uint8=>char');
      otherwise
        error('unknown class %d in the case file', classId);
    end
    matrices{i} = reshape(values, dims);
  end
end
