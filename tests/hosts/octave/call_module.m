function [printed, message, outputs] = call_module(name, nout, args)
% CALL_MODULE  Calls module NAME with NOUT outputs on the inputs ARGS, as a
% user would at the prompt, and returns what Octave printed (evalc captures
% mexPrintf), the error message ('' when none) and the outputs. With NOUT 0
% the output is what the call left in ans.
  f = str2func(name);
  message = '';
  outputs = cell(1, nout);
  if nout == 0
    printed = evalc('try, f(args{:}); outputs = {ans}; catch err, message = err.message; end');
  else
    printed = evalc('try, [outputs{1:nout}] = f(args{:}); catch err, message = err.message; end');
  end
  if ~isempty(message)
    outputs = {};
  end
end
